/*
 * Hands the process over to hoshipal::run and exits with its status.
 */
#include "run.hpp"

int main() { return hoshipal::run(); }

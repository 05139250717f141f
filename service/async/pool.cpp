/*
 * Clamps the limits to usable values, at least one thread and no negative queue bound, and joins
 * the threads on destruction.
 */
#include "service/async/pool.hpp"

namespace hoshipal::service::async {

BlockingPool::BlockingPool(int threads, int max_waiting)
    : pool_(static_cast<std::size_t>(threads < 1 ? 1 : threads)),
      threads_(threads < 1 ? 1 : threads),
      max_waiting_(max_waiting < 0 ? 0 : max_waiting) {}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::join() { pool_.join(); }

}  // namespace hoshipal::service::async

#include "app/runtime.hpp"

namespace hoshipal {

Runtime::Runtime(std::size_t async_threads, std::size_t blocking_threads)
    : async_(async_threads), blocking_(blocking_threads) {}

Runtime::~Runtime() { join(); }

void Runtime::join() {
  async_.join();
  blocking_.join();
}

}  // namespace hoshipal

#include "core/blocking.hpp"

namespace morvik {

BlockingPool::BlockingPool(std::size_t threads) : pool_(threads == 0 ? 1 : threads) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::shutdown() {
    pool_.stop();
    pool_.join();
}

std::shared_ptr<BlockingPool> blocking_pool_new(std::size_t threads) {
    return std::make_shared<BlockingPool>(threads);
}

}  // namespace morvik

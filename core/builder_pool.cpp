/*
 * Hands out reusable builders from two lists guarded by one mutex: release clears a builder and
 * puts it on returned_, while acquire takes from available_ and swaps the two lists when that one
 * runs empty.
 */
#include "core/builder_pool.h"

BuilderPool::BuilderPool(std::size_t count) {
  available_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    available_.push_back(make_builder());
  }
}

std::unique_ptr<BuilderPool::Builder> BuilderPool::make_builder() {
  // Library defaults otherwise: default allocator, vtable de-duplication on,
  // default values not written.
  return std::make_unique<Builder>(kInitialBuilderSize);
}

std::unique_ptr<BuilderPool::Builder> BuilderPool::acquire() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (available_.empty()) {
    available_.swap(returned_);
  }
  // Both lists are empty, so the pool makes another builder and does not wait; `count` is a
  // starting stock, not a limit.
  if (available_.empty()) {
    return make_builder();
  }
  auto builder = std::move(available_.back());
  available_.pop_back();
  return builder;
}

void BuilderPool::release(std::unique_ptr<Builder> builder) {
  if (!builder) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  builder->Clear();
  returned_.push_back(std::move(builder));
}

std::size_t BuilderPool::available_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return available_.size();
}

std::size_t BuilderPool::returned_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return returned_.size();
}

#pragma once
// A mutex-guarded pool of FlatBuffers builders, so that building bundles
// reuses grown buffers instead of making a builder per bundle.
//
// Two lists: `available` builders and builders `returned` since the last
// swap. acquire() takes the last available builder, swapping the lists when
// it runs dry, and makes a new builder only when both lists are empty;
// release() clears a builder (keeping its memory) and appends it to
// `returned`. The pool never discards a builder.

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <flatbuffers/flatbuffers.h>

class BuilderPool {
 public:
  using Builder = flatbuffers::FlatBufferBuilder;
  // Initial buffer size of every builder the pool makes.
  static constexpr std::size_t kInitialBuilderSize = 1024;

  explicit BuilderPool(std::size_t count);
  BuilderPool(const BuilderPool&) = delete;
  BuilderPool& operator=(const BuilderPool&) = delete;

  // A builder owned by the caller until it is given back with release().
  std::unique_ptr<Builder> acquire();
  void release(std::unique_ptr<Builder> builder);

  std::size_t available_count() const;
  std::size_t returned_count() const;

 private:
  static std::unique_ptr<Builder> make_builder();

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Builder>> available_;
  std::vector<std::unique_ptr<Builder>> returned_;
};

// A builder taken from `pool` for one scope; it goes back on every path,
// including an exception while packing.
class PooledBuilder {
 public:
  explicit PooledBuilder(BuilderPool& pool) : pool_(pool), builder_(pool.acquire()) {}
  ~PooledBuilder() { pool_.release(std::move(builder_)); }
  PooledBuilder(const PooledBuilder&) = delete;
  PooledBuilder& operator=(const PooledBuilder&) = delete;
  BuilderPool::Builder& operator*() const { return *builder_; }

 private:
  BuilderPool& pool_;
  std::unique_ptr<BuilderPool::Builder> builder_;
};

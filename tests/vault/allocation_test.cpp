// Running out of memory inside a vault operation: each allocation of the
// operation fails in turn, and every time the operation answers (with the
// out-of-memory message, or with its result when the failed allocation was
// one it could do without) instead of letting the exception escape.
//
// The test binary's allocation functions are replaced below; the failure is
// armed on this thread only, around the one call under test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "service_support.h"

namespace {

// -1: off; n: the n-th allocation from now fails.
thread_local long allocations_until_failure = -1;
thread_local bool allocation_failed = false;

void* allocate(std::size_t size) {
  if (allocations_until_failure >= 0 && allocations_until_failure-- == 0) {
    allocation_failed = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vault_test {
namespace {

// Calls `op` with the n-th allocation failing, for n = 0, stride, 2 stride
// ... until a call makes fewer allocations than that; `reset` runs before
// each call, unarmed. Every answer must be the result or the message.
template <class Reset, class Op>
void fail_each_allocation(const char* name, std::size_t stride, Reset reset, Op op) {
  SCOPED_TRACE(name);
  for (long n = 0;; n += static_cast<long>(stride)) {
    reset();
    allocation_failed = false;
    allocations_until_failure = n;
    bool escaped = false;
    std::string error;
    bool ok = false;
    try {
      auto result = op();
      ok = result.has_value();
      if (!ok) error = result.error();
    } catch (...) {
      escaped = true;
    }
    allocations_until_failure = -1;
    ASSERT_FALSE(escaped) << "an exception escaped at allocation " << n;
    if (!allocation_failed) {
      EXPECT_TRUE(ok) << error;
      EXPECT_GT(n, 0);
      return;
    }
    if (!ok) {
      EXPECT_EQ(error, vault::msg_out_of_memory) << "at allocation " << n;
    }
  }
}

TEST(OutOfMemory, VaultOperationsAnswerAMessage) {
  VaultDir v;
  ASSERT_TRUE(v.create());
  auto saved = v.service.save(small_memory(0), {});
  ASSERT_TRUE(saved);
  auto backup = v.service.backup();
  ASSERT_TRUE(backup);
  auto unlocked = [&] {
    if (!v.service.unlocked()) {
      ASSERT_TRUE(v.service.unlock(password));
    }
  };

  fail_each_allocation("unlock", 3, [] {}, [&] { return v.service.unlock(password); });
  EXPECT_TRUE(v.service.unlocked());
  fail_each_allocation("load", 1, unlocked, [&] { return v.service.load(); });
  fail_each_allocation("backup", 2, unlocked, [&] { return v.service.backup(); });
  domain::Snapshot next;
  auto next_revision = [&] {
    unlocked();
    auto current = v.service.load();
    ASSERT_TRUE(current);
    next = small_memory(current->revision);
  };
  fail_each_allocation("save", 7, next_revision, [&] { return v.service.save(std::move(next), {}); });
  VaultDir other;
  fail_each_allocation("restore", 5, [] {}, [&] { return other.service.restore(*backup, password); });
  // Whatever failed on the way, the vault is whole.
  unlocked();
  auto loaded = v.service.load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(content_of(*loaded), content_of(small_memory(loaded->revision)));
}

}  // namespace
}  // namespace vault_test

// The metering runtime and the pass together, on a small metered fixture module whose exports
// have a known shape: their blocks, costs and constants come from the pass's block map.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "block_map.hpp"
#include "child_process.hpp"
#include "vemt/abi.hpp"
#include "vemt_host/allocator.hpp"
#include "vemt_metering/runtime.hpp"

// The allocation-failure cases ask for more memory than any allocator gives; under a sanitiser
// that must be a null result, as it is with the C library.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

using vemt_metering_test::Block;
using vemt_metering_test::exhaustion_report;
using vemt_metering_test::run_in_child;

constexpr std::int64_t kLargeBudget = std::int64_t{1} << 40;

// A loaded metered fixture module and its exports.
class Fixture {
 public:
  Fixture(const char* path, const char* block_map_dir)
      : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)),
        blocks_(vemt_metering_test::read_block_maps(block_map_dir)) {
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  ~Fixture() { dlclose(handle_); }

  template <class T>
  T* symbol(const char* name) const {
    void* address = dlsym(handle_, name);
    if (address == nullptr) throw std::runtime_error(std::string("missing export ") + name);
    return reinterpret_cast<T*>(address);
  }

  std::int64_t& fuel() const { return *symbol<std::int64_t>("__fuel_remaining"); }
  std::uint64_t& signature() const { return *symbol<std::uint64_t>("__runtime_signature"); }
  std::int64_t& current() const { return *symbol<std::int64_t>("__curr_memory_usage"); }
  std::int64_t& total() const { return *symbol<std::int64_t>("__total_memory_usage"); }
  std::int64_t& peak() const { return *symbol<std::int64_t>("__max_memory_usage"); }

  // The metered blocks of an exported (unmangled) function.
  const std::vector<Block>& blocks(const std::string& function) const {
    return blocks_.at(function);
  }
  // The one block of a straight-line function.
  Block only_block(const std::string& function) const {
    const std::vector<Block>& found = blocks(function);
    if (found.size() != 1) throw std::runtime_error(function + " is not one block");
    return found.front();
  }

  const vemt_metering_test::BlockMap& block_map() const { return blocks_; }

 private:
  void* handle_;
  vemt_metering_test::BlockMap blocks_;
};

const Fixture& fixture() {
  static const Fixture loaded(VEMT_FIXTURE_PATH, VEMT_FIXTURE_BLOCKS);
  return loaded;
}

// The exports, resolved once.
struct Exports {
  std::uint64_t (*leaf)(std::uint64_t) =
      fixture().symbol<std::uint64_t(std::uint64_t)>("fixture_leaf");
  void (*noop)() = fixture().symbol<void()>("fixture_noop");
  std::uint64_t (*call_then_observe)(std::uint64_t, void (*)()) =
      fixture().symbol<std::uint64_t(std::uint64_t, void (*)())>("fixture_call_then_observe");
  void (*throw_value)(int) = fixture().symbol<void(int)>("fixture_throw");
  void (*repeat)(int) = fixture().symbol<void(int)>("fixture_repeat");
  // This thread's words, read without a call into the module.
  const std::int64_t* pending_fuel = fixture().symbol<std::int64_t*()>("fixture_pending_fuel")();
  const std::uint64_t* pending_signature =
      fixture().symbol<std::uint64_t*()>("fixture_pending_signature")();
  void* (*allocate)(std::size_t, std::size_t) =
      fixture().symbol<void*(std::size_t, std::size_t)>("fixture_allocate");
  void* (*allocate_zeroed)(std::size_t, std::size_t) =
      fixture().symbol<void*(std::size_t, std::size_t)>("fixture_allocate_zeroed");
  void* (*reallocate)(void*, std::size_t, std::size_t, std::size_t) =
      fixture().symbol<void*(void*, std::size_t, std::size_t, std::size_t)>("fixture_reallocate");
  void (*release)(void*, std::size_t, std::size_t) =
      fixture().symbol<void(void*, std::size_t, std::size_t)>("fixture_release");
  void* (*operator_new)(std::size_t) = fixture().symbol<void*(std::size_t)>("fixture_operator_new");
  void* (*nothrow_new)(std::size_t) = fixture().symbol<void*(std::size_t)>("fixture_nothrow_new");
  int (*library_error)(int, std::size_t) =
      fixture().symbol<int(int, std::size_t)>("fixture_library_error");
  std::size_t (*use_containers)(std::size_t) =
      fixture().symbol<std::size_t(std::size_t)>("fixture_use_containers");
};

const Exports& exports() {
  static const Exports resolved;
  return resolved;
}

// Fuel spent and signature change of one step, with nothing pending before it.
struct Spend {
  std::int64_t fuel = 0;
  std::uint64_t signature = 0;
  bool operator==(const Spend&) const = default;
};

template <class Step>
Spend measure(Step&& step) {
  fixture().fuel() = kLargeBudget;
  const std::uint64_t before = fixture().signature();
  step();
  return {kLargeBudget - fixture().fuel(), fixture().signature() ^ before};
}

void throw_through_fixture() {
  try {
    exports().throw_value(7);
  } catch (int) {
  }
}

TEST(BlockUpdates, StraightLineFunctionSpendsItsOneBlock) {
  const Block leaf = fixture().only_block("fixture_leaf");
  EXPECT_GE(leaf.cost, 3);  // the exhaustion cases below rely on it
  EXPECT_EQ(measure([] { exports().leaf(5); }), (Spend{leaf.cost, leaf.constant}));
}

TEST(BlockUpdates, ReturnOnlyFunctionCommitsNothingOfItsOwn) {
  EXPECT_TRUE(fixture().blocks("fixture_noop").empty());
  EXPECT_EQ(measure([] { exports().noop(); }), Spend{});
}

TEST(BlockUpdates, CalleeCommitFlushesTheCallersBlocks) {
  const Block caller = fixture().only_block("fixture_call_then_observe");
  const Block callee = fixture().only_block("fixture_leaf");
  static Spend observed;
  fixture().fuel() = kLargeBudget;
  static std::uint64_t before;
  before = fixture().signature();
  exports().call_then_observe(3, [] {
    observed = {kLargeBudget - fixture().fuel(), fixture().signature() ^ before};
  });
  const Spend expected{caller.cost + callee.cost, caller.constant ^ callee.constant};
  EXPECT_EQ(observed, expected) << "right after the callee returned";
  EXPECT_EQ((Spend{kLargeBudget - fixture().fuel(), fixture().signature() ^ before}), expected)
      << "after the caller returned";
}

TEST(BlockUpdates, UnwoundBlocksStayPendingUntilTheNextCommit) {
  const Block thrower = fixture().only_block("fixture_throw");
  EXPECT_EQ(measure(throw_through_fixture), Spend{}) << "an unwind commits nothing";
  EXPECT_EQ(*exports().pending_fuel, thrower.cost);
  EXPECT_EQ(*exports().pending_signature, thrower.constant);

  EXPECT_EQ(measure([] { exports().noop(); }), (Spend{thrower.cost, thrower.constant}))
      << "a function that only returns flushes what is pending";
  EXPECT_EQ(*exports().pending_fuel, 0);
  EXPECT_EQ(*exports().pending_signature, 0u);
}

TEST(BlockUpdates, EnteringABlockTwiceCancelsInTheSignature) {
  Spend spend[5];
  for (int count = 1; count <= 4; ++count) {
    spend[count] = measure([count] { exports().repeat(count); });
  }
  EXPECT_EQ(spend[1].signature, spend[3].signature);
  EXPECT_EQ(spend[2].signature, spend[4].signature);
  EXPECT_NE(spend[1].signature, spend[2].signature);
  const std::int64_t body = spend[2].fuel - spend[1].fuel;
  EXPECT_GE(body, 1);
  EXPECT_EQ(spend[4].fuel - spend[1].fuel, 3 * body);
}

// Exhaustion ends the process, so each case runs in a child.
TEST(Exhaustion, CommitLeavingExactlyZeroReturnsAndTheNextExits) {
  const Block leaf = fixture().only_block("fixture_leaf");
  const std::uint64_t start = fixture().signature();
  const auto outcome = run_in_child([&] {
    fixture().fuel() = leaf.cost;
    exports().leaf(1);
    std::printf("left %ld\n", fixture().fuel());
    exports().leaf(2);
    std::printf("not reached\n");
  });
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, vemt::kFuelExhaustedExitStatus);
  EXPECT_EQ(outcome.output, "left 0\n" + exhaustion_report(start ^ leaf.constant));
}

TEST(Exhaustion, BudgetAtOrBelowZeroWaitsForACommitWithFuelPending) {
  const std::uint64_t start = fixture().signature();
  const auto outcome = run_in_child([] {
    fixture().fuel() = -5;
    exports().noop();
    std::printf("left %ld\n", fixture().fuel());
    exports().leaf(1);
  });
  EXPECT_EQ(outcome.status, vemt::kFuelExhaustedExitStatus);
  EXPECT_EQ(outcome.output, "left -5\n" + exhaustion_report(start));
}

// A commit of 12 against a budget of 10, in the leaf's terms: the report shows the signature
// before the commit (the leaf's pending constant excluded) and the budget ends 2 below zero.
TEST(Exhaustion, OverdrawingCommitReportsTheSignatureBeforeItAndExits) {
  const Block leaf = fixture().only_block("fixture_leaf");
  const std::uint64_t start = fixture().signature();
  const auto outcome = run_in_child([&] {
    std::atexit([] { std::printf("fuel at exit %ld\n", fixture().fuel()); });
    fixture().fuel() = leaf.cost - 2;
    exports().leaf(1);
  });
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, vemt::kFuelExhaustedExitStatus);
  EXPECT_EQ(outcome.output, exhaustion_report(start) + "fuel at exit -2\n");
}

TEST(Exhaustion, ExitHandlersThatCommitAgainDoNotReportOrExitTwice) {
  const std::uint64_t start = fixture().signature();
  const auto outcome = run_in_child([] {
    std::atexit([] {
      exports().leaf(3);
      std::printf("handler finished\n");
    });
    fixture().fuel() = 0;
    exports().leaf(1);
  });
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, vemt::kFuelExhaustedExitStatus);
  EXPECT_EQ(outcome.output, exhaustion_report(start) + "handler finished\n");
}

struct Counters {
  std::int64_t current;
  std::int64_t total;
  std::int64_t peak;
  bool operator==(const Counters&) const = default;
};

void PrintTo(const Counters& counters, std::ostream* out) {
  *out << "{current " << counters.current << ", total " << counters.total << ", peak "
       << counters.peak << "}";
}

Counters counters() {
  return {fixture().current(), fixture().total(), fixture().peak()};
}

class Accounting : public testing::Test {
 protected:
  // The sequences start from zeroed counters, as right after loading, with fuel to spare.
  void SetUp() override {
    fixture().fuel() = kLargeBudget;
    fixture().current() = fixture().total() = fixture().peak() = 0;
    vemt_host::reset_allocator_ledger();
  }
};

TEST_F(Accounting, PeakRecordsTheUsageBeforeEachRequest) {
  const Exports& call = exports();
  void* a = call.allocate(100, 8);
  EXPECT_EQ(counters(), (Counters{100, 100, 0}));
  void* b = call.allocate(50, 8);
  EXPECT_EQ(counters(), (Counters{150, 150, 100}));
  b = call.reallocate(b, 50, 8, 20);
  EXPECT_EQ(counters(), (Counters{120, 150, 150}));
  b = call.reallocate(b, 20, 8, 80);
  EXPECT_EQ(counters(), (Counters{180, 210, 150}));
  call.release(a, 100, 8);
  call.release(b, 80, 8);
  EXPECT_EQ(counters(), (Counters{0, 210, 150}));

  const vemt_host::AllocatorLedger ledger = vemt_host::allocator_ledger();
  EXPECT_EQ(ledger.allocated_bytes + ledger.grown_bytes, 210);
  EXPECT_EQ(
      ledger.allocated_bytes + ledger.grown_bytes - ledger.shrunk_bytes - ledger.released_bytes, 0);
}

TEST_F(Accounting, ZeroByteRequestsReachNoAllocatorAndCountNowhere) {
  EXPECT_EQ(exports().allocate(0, 8), nullptr);
  EXPECT_EQ(exports().allocate_zeroed(0, 8), nullptr);
  exports().release(nullptr, 0, 8);
  EXPECT_EQ(counters(), (Counters{0, 0, 0}));
  EXPECT_EQ(vemt_host::allocator_ledger(), vemt_host::AllocatorLedger{});
}

TEST_F(Accounting, FailedRequestsKeepTheirCounts) {
  constexpr std::int64_t kHuge = std::int64_t{1} << 50;
  EXPECT_EQ(exports().allocate(kHuge, 8), nullptr);
  EXPECT_EQ(exports().allocate_zeroed(kHuge, 8), nullptr);
  EXPECT_EQ(counters(), (Counters{2 * kHuge, 2 * kHuge, kHuge}));

  void* block = exports().allocate(64, 8);
  EXPECT_EQ(exports().reallocate(block, 64, 8, kHuge), nullptr) << "the old block stays valid";
  EXPECT_EQ(counters().current, 2 * kHuge + kHuge);
  exports().release(block, 64, 8);
  EXPECT_EQ(vemt_host::allocator_ledger().allocations, 3);
}

TEST_F(Accounting, FailedOperatorNewReachesTheHostsFailureHandler) {
  EXPECT_EQ(exports().nothrow_new(std::size_t{1} << 50), nullptr);
  const auto outcome = run_in_child([] {
    dup2(STDOUT_FILENO, STDERR_FILENO);
    exports().operator_new(std::size_t{1} << 50);
  });
  EXPECT_FALSE(outcome.exited);
  EXPECT_EQ(outcome.status, SIGABRT) << "the shared allocator's failure handler aborts";
  // The handler hears of the request the allocator refused: the block with its header.
  EXPECT_THAT(outcome.output, testing::HasSubstr("memory allocation of " +
                                                 std::to_string((std::size_t{1} << 50) + 16) +
                                                 " bytes (alignment 16) failed"));
}

// The module's counters hold what the allocator itself saw, byte for byte, through vectors,
// strings, maps, hash maps, shared and over-aligned blocks, and arrays.
TEST_F(Accounting, StandardContainersAreAccountedLikeEveryOtherRequest) {
  EXPECT_GT(exports().use_containers(300), 0u);
  const vemt_host::AllocatorLedger ledger = vemt_host::allocator_ledger();
  EXPECT_GT(ledger.allocations, 900);
  EXPECT_EQ(ledger.releases, ledger.allocations);
  const Counters after = counters();
  EXPECT_EQ(after.current, 0);
  EXPECT_EQ(after.total, ledger.allocated_bytes + ledger.grown_bytes);
  EXPECT_EQ(ledger.allocated_bytes + ledger.grown_bytes - ledger.shrunk_bytes,
            ledger.released_bytes);
}

// The standard library's errors, out-of-line and header-inline ones alike, are raised as the
// module's fault: no library exception, and nothing allocated but the fixture's own text (a
// C++ throw would take its object from the C++ runtime's heap, behind the counters).
TEST_F(Accounting, LibraryErrorsRaiseTheModulesFaultWithoutAllocating) {
  const struct {
    const char* name;
    const char* report;
  } cases[] = {
      {"out-of-line helper", "basic_string::at"},
      {"std::get", "std::get: wrong index for variant"},
      {"std::optional::value", "bad optional access"},
  };
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(cases[kind].name);
    vemt_host::reset_allocator_ledger();
    bool runtime_exception = false;
    bool fault = false;
    testing::internal::CaptureStderr();
    try {
      exports().library_error(kind, 1000);
    } catch (const std::exception&) {
      runtime_exception = true;
    } catch (...) {
      fault = true;
    }
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr(cases[kind].report));
    EXPECT_TRUE(fault);
    EXPECT_FALSE(runtime_exception);
    const vemt_host::AllocatorLedger ledger = vemt_host::allocator_ledger();
    EXPECT_EQ(ledger.allocations, 1) << "the text only";
    EXPECT_EQ(ledger.releases, ledger.allocations);
    EXPECT_EQ(counters().current, 0);
  }
}

// What one thread of ThreadsAllocatingAtOnceLoseNothing did: the bytes it asked for, what it
// held at the synchronised point, and the most it held at any time.
struct ThreadBytes {
  std::int64_t requested = 0;
  std::int64_t live = 0;
  std::int64_t highest = 0;
};

// Many small blocks made and dropped, then `held` blocks kept, one grown and one shrunk, all
// still held when every thread has reached `all_held`; one more request follows that point.
ThreadBytes allocate_hold_release(int thread, std::barrier<>& all_held) {
  constexpr int kChurn = 2000;
  constexpr std::size_t kHeld = 16;
  constexpr std::size_t kGrowth = 40;
  const Exports& call = exports();
  ThreadBytes bytes;
  for (int i = 0; i < kChurn; ++i) {
    const std::size_t size = 1 + static_cast<std::size_t>(i * 7 + thread) % 100;
    call.release(call.allocate(size, 8), size, 8);
    bytes.requested += static_cast<std::int64_t>(size);
  }
  std::vector<void*> blocks(kHeld);
  std::vector<std::size_t> sizes(kHeld);
  for (std::size_t i = 0; i < kHeld; ++i) {
    sizes[i] = 8 * static_cast<std::size_t>(thread + 1) + i;
    blocks[i] = call.allocate(sizes[i], 8);
    bytes.live += static_cast<std::int64_t>(sizes[i]);
  }
  blocks[0] = call.reallocate(blocks[0], sizes[0], 8, sizes[0] + kGrowth);
  sizes[0] += kGrowth;
  bytes.live += kGrowth;
  bytes.highest = bytes.live;  // above every churned block and the probe below
  blocks[1] = call.reallocate(blocks[1], sizes[1], 8, 1);
  bytes.live -= static_cast<std::int64_t>(sizes[1] - 1);
  sizes[1] = 1;
  bytes.requested += bytes.highest;

  all_held.arrive_and_wait();
  call.release(call.allocate(1, 8), 1, 8);
  bytes.requested += 1;
  for (std::size_t i = 0; i < kHeld; ++i) call.release(blocks[i], sizes[i], 8);
  return bytes;
}

// Threads allocating, resizing and releasing at once lose no update: the current usage comes
// back to where it started and the total is every byte asked for. The peak covers what all of
// them held together: the first request after the synchronised point finds every thread's
// blocks counted (none has released yet), and no thread ever held more than its highest.
TEST_F(Accounting, ThreadsAllocatingAtOnceLoseNothing) {
  constexpr int kThreads = 8;
  std::barrier all_held(kThreads);
  std::vector<ThreadBytes> bytes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { bytes[t] = allocate_hold_release(t, all_held); });
  }
  for (std::thread& thread : threads) thread.join();

  ThreadBytes sum;
  for (const ThreadBytes& one : bytes) {
    sum.requested += one.requested;
    sum.live += one.live;
    sum.highest += one.highest;
  }
  const Counters after = counters();
  EXPECT_EQ(after.current, 0);
  EXPECT_EQ(after.total, sum.requested);
  EXPECT_GE(after.peak, sum.live);
  EXPECT_LE(after.peak, sum.highest);
  const vemt_host::AllocatorLedger ledger = vemt_host::allocator_ledger();
  EXPECT_EQ(ledger.allocated_bytes + ledger.grown_bytes, after.total);
}

// Fuel and signature are fixed by the source and the flags: the same call spends the same in a
// fresh process, and a second build of the same source has the same blocks.
TEST(Determinism, TwoBuildsOfTheSameSourceHaveTheSameBlocks) {
  EXPECT_EQ(fixture().block_map(), vemt_metering_test::read_block_maps(VEMT_TWIN_BLOCKS));

  const Spend here = measure([] { exports().call_then_observe(9, [] {}); });
  const auto outcome = run_in_child([] {
    const Fixture twin(VEMT_TWIN_PATH, VEMT_TWIN_BLOCKS);
    twin.fuel() = kLargeBudget;
    const std::uint64_t before = twin.signature();
    twin.symbol<std::uint64_t(std::uint64_t, void (*)())>("fixture_call_then_observe")(9, [] {});
    std::printf("%ld %lu", kLargeBudget - twin.fuel(), twin.signature() ^ before);
  });
  EXPECT_EQ(outcome.output, std::to_string(here.fuel) + " " + std::to_string(here.signature));
}

TEST(Loading, SpendsNoFuelAndLeavesTheInitialValues) {
  const auto outcome = run_in_child([] {
    const Fixture twin(VEMT_TWIN_PATH, VEMT_TWIN_BLOCKS);
    std::printf("%ld %lu %ld %ld %ld", twin.fuel(), twin.signature(), twin.current(), twin.total(),
                twin.peak());
  });
  EXPECT_EQ(outcome.output,
            "10000 " + std::to_string(vemt_metering::kInitialRuntimeSignature) + " 0 0 0");
}

// Every commit charges the budget and publishes a signature with one compare-and-exchange of
// the two words, which must sit side by side on a 16-byte boundary; allocations update the
// memory counters, which must not share that line. So in the fixture as in the shipped module
// (whose globals the linking of its unit orders otherwise).
TEST(Loading, BudgetAndSignatureShareALineThatTheMemoryCountersDoNot) {
  for (const char* path : {VEMT_FIXTURE_PATH, VEMT_MODULE_PATH}) {
    SCOPED_TRACE(path);
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const auto address = [handle](const char* name) {
      return reinterpret_cast<std::uintptr_t>(dlsym(handle, name));
    };
    const std::uintptr_t budget = address("__fuel_remaining");
    const std::uintptr_t memory = address("__curr_memory_usage") / 64;
    EXPECT_EQ(budget % 16, 0u);
    EXPECT_EQ(address("__runtime_signature"), budget + 8);
    EXPECT_NE(budget / 64, memory);
    EXPECT_EQ(address("__total_memory_usage") / 64, memory);
    EXPECT_EQ(address("__max_memory_usage") / 64, memory);
    dlclose(handle);
  }
}

}  // namespace

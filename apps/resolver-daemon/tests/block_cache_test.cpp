// The daemon's operator new and delete, linked into this test program alone:
// blocks kept on a thread's lists and handed out again must never overlap a
// live block, whatever the sizes, the threads or the delete form.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Live {
  unsigned char* p;
  std::size_t size;
  unsigned char fill;
};

// Writes `fill` over the whole block; a block handed out twice shows as a
// mismatch when the first owner checks it.
void fill_block(const Live& b) { std::memset(b.p, b.fill, b.size); }

bool intact(const Live& b) {
  return std::all_of(b.p, b.p + b.size, [&](unsigned char c) { return c == b.fill; });
}

// Random news and deletes of sizes around and past the kept range, in all
// three delete forms, checking every live block before it goes.
void churn(std::uint32_t seed, int steps) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> size_of(0, 3000);
  std::vector<Live> live;
  for (int i = 0; i < steps; ++i) {
    if (live.empty() || rng() % 3 != 0) {
      const std::size_t size = size_of(rng);
      auto* p = static_cast<unsigned char*>(::operator new(size));
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u) << size;
      live.push_back({p, size, static_cast<unsigned char>(rng())});
      fill_block(live.back());
    } else {
      const std::size_t at = rng() % live.size();
      const Live b = live[at];
      live[at] = live.back();
      live.pop_back();
      ASSERT_TRUE(intact(b)) << "a block of " << b.size << " bytes was handed out while live";
      if (b.size % 2 == 0)
        ::operator delete(b.p, b.size);
      else
        ::operator delete(b.p);
    }
  }
  for (const Live& b : live) {
    ASSERT_TRUE(intact(b)) << b.size;
    ::operator delete(b.p, b.size);
  }
}

TEST(BlockCache, BlocksOfAnySizeNeverOverlapALiveOne) { churn(1, 200000); }

TEST(BlockCache, ThreadsChurningAtOnceKeepTheirBlocksApart) {
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 4; ++t) threads.emplace_back([t] { churn(100 + t, 50000); });
  for (auto& th : threads) th.join();
}

// What one thread makes and another frees is kept by the second, which then
// hands it out again; the first thread's end gives its own lists back.
TEST(BlockCache, BlocksFreedOnAnotherThreadServeThatThread) {
  constexpr int kBlocks = 2000;
  std::vector<Live> made;
  std::thread maker([&] {
    for (int i = 0; i < kBlocks; ++i) {
      const std::size_t size = 16 + static_cast<std::size_t>(i % 64) * 16;
      made.push_back(
          {static_cast<unsigned char*>(::operator new(size)), size, static_cast<unsigned char>(i)});
      fill_block(made.back());
    }
  });
  maker.join();
  for (const Live& b : made) {
    ASSERT_TRUE(intact(b));
    ::operator delete(b.p, b.size);
  }
  // Allocated again here, of the same sizes, while earlier ones stay live.
  std::vector<Live> again;
  for (int i = 0; i < kBlocks; ++i) {
    const std::size_t size = 16 + static_cast<std::size_t>(i % 64) * 16;
    again.push_back(
        {static_cast<unsigned char*>(::operator new(size)), size, static_cast<unsigned char>(~i)});
    fill_block(again.back());
  }
  for (const Live& b : again) {
    ASSERT_TRUE(intact(b));
    ::operator delete(b.p, b.size);
  }
}

TEST(BlockCache, ArraysAndContainersRoundTrip) {
  for (int round = 0; round < 100; ++round) {
    std::vector<std::unique_ptr<std::string[]>> arrays;
    for (std::size_t n = 1; n < 40; ++n) {
      arrays.emplace_back(new std::string[n]);
      for (std::size_t i = 0; i < n; ++i) arrays.back()[i].assign(n * 3, static_cast<char>('a' + i % 26));
    }
    for (std::size_t n = 1; n < 40; ++n)
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(arrays[n - 1][i], std::string(n * 3, static_cast<char>('a' + i % 26)));
  }
}

TEST(BlockCache, AnImpossibleSizeFailsAsTheStandardSays) {
  // Small blocks are on the lists first, so that a size that wrapped around
  // into a small class would be handed one of them.
  for (std::size_t size = 1; size <= 64; ++size) ::operator delete(::operator new(size), size);
  for (std::size_t below = 0; below <= 64; ++below) {
    volatile std::size_t huge = std::numeric_limits<std::size_t>::max() - below;
    EXPECT_THROW((void)::operator new(huge), std::bad_alloc) << below;
    EXPECT_EQ(::operator new(huge, std::nothrow), nullptr) << below;
  }
  void* zero = ::operator new(0);
  EXPECT_NE(zero, nullptr);
  ::operator delete (zero, std::size_t{0});
}

}  // namespace

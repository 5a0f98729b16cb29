/*
 * Checks the boot heap, which hands out memory by moving a cursor up from heap_start and takes it
 * back only when the count of live allocations falls to zero. Its state is four globals, so the
 * fixture clears them around each test. After that boot_heap_init has to run before boot_alloc can
 * succeed, and some tests then alter heap_start, heap_limit or heap_cursor to reach an edge.
 */
#include "runtime/heap.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

class BootHeap : public ::testing::Test {
  protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear()
    {
        heap_start = heap_limit = heap_cursor = nullptr;
        heap_live_count = 0;
    }
};

TEST_F(BootHeap, NullBeforeSetUp)
{
    EXPECT_EQ(boot_alloc(16), nullptr);
    EXPECT_EQ(boot_alloc(0), nullptr);
    EXPECT_EQ(heap_live_count, 0u);
    EXPECT_EQ(heap_cursor, nullptr);
}

TEST_F(BootHeap, AllocationsAreAlignedAndPacked)
{
    boot_heap_init();
    // This works after the set-up because the cursor is still null, and the first allocation takes
    // its position from heap_start.
    heap_start = boot_heap_area + 3;  // a start off the 8-byte grid
    struct row {
        int32_t size;
        long want_offset;  // from boot_heap_area
    } rows[] = {
        {5, 8},    // first: heap_start aligned up
        {1, 16},   // 8 + 5 = 13 -> 16
        {8, 24},   // 17 -> 24
        {0, 32},   // size 0 still gets the aligned cursor
        {3, 32},   // and the next allocation the same address
        {16, 40},  // 35 -> 40
    };
    uint32_t live = 0;
    for (const row &r : rows) {
        uint8_t *p = (uint8_t *)boot_alloc(r.size);
        EXPECT_EQ(p, boot_heap_area + r.want_offset) << "size " << r.size;
        EXPECT_EQ(heap_live_count, ++live);
    }
}

TEST_F(BootHeap, LimitIsExclusiveOfTheCursor)
{
    boot_heap_init();
    EXPECT_EQ(boot_alloc(196608), nullptr) << "would end exactly at the limit";
    EXPECT_EQ(heap_live_count, 0u);

    // Needed because a failed request leaves the cursor at or beyond the limit, where the next one
    // would fail too.
    heap_cursor = nullptr;  // back to an empty heap
    uint8_t *p = (uint8_t *)boot_alloc(196607);
    EXPECT_EQ(p, boot_heap_area);
    EXPECT_EQ(heap_live_count, 1u);
    EXPECT_EQ(boot_alloc(0), nullptr) << "cursor is at the last byte; alignment takes it to the limit";
}

TEST_F(BootHeap, FailureIsStickyUntilEveryAllocationIsFreed)
{
    boot_heap_init();
    void *a = boot_alloc(64);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(boot_alloc(196608), nullptr);
    // The failed request has moved the cursor but has not been counted, so freeing the one live
    // allocation is enough to recover.
    uint8_t *cursor_after_failure = heap_cursor;
    EXPECT_GE(cursor_after_failure, heap_limit);
    EXPECT_EQ(boot_alloc(8), nullptr) << "a small request fails too";
    EXPECT_EQ(heap_live_count, 1u);

    boot_free(a);
    EXPECT_EQ(heap_cursor, heap_start);
    EXPECT_EQ(boot_alloc(8), boot_heap_area);
}

TEST_F(BootHeap, NegativeSizeChangesNothing)
{
    boot_heap_init();
    ASSERT_NE(boot_alloc(10), nullptr);
    // The cursor is at offset 10, off the 8-byte grid, so this also shows that a refused size does
    // not even align it.
    uint8_t *cursor = heap_cursor;
    for (int32_t size : {-1, -8, INT32_MIN}) {
        EXPECT_EQ(boot_alloc(size), nullptr) << size;
        EXPECT_EQ(heap_cursor, cursor);
        EXPECT_EQ(heap_live_count, 1u);
    }
}

TEST_F(BootHeap, LastFreeResetsTheHeap)
{
    boot_heap_init();
    void *a = boot_alloc(100);
    void *b = boot_alloc(100);
    uint8_t *cursor = heap_cursor;
    boot_free(a);
    EXPECT_EQ(heap_cursor, cursor) << "one allocation still live";
    EXPECT_EQ(heap_live_count, 1u);
    boot_free(b);
    EXPECT_EQ(heap_live_count, 0u);
    EXPECT_EQ(heap_cursor, heap_start);
    EXPECT_EQ(boot_alloc(1), boot_heap_area);
}

TEST_F(BootHeap, UnbalancedFreeDoesNotWrapTheCount)
{
    boot_heap_init();
    // The count is already 0 and must stay there: the pair below then takes it to 1 and back to 0,
    // which is what resets the cursor.
    boot_free(nullptr);
    EXPECT_EQ(heap_live_count, 0u);
    void *a = boot_alloc(32);
    boot_free(a);
    EXPECT_EQ(heap_cursor, heap_start) << "the heap still resets after the stray free";
}

TEST_F(BootHeap, NoLimitNeverFails)
{
    boot_heap_init();
    // A null limit switches the limit check off.
    heap_limit = nullptr;
    // The addresses are only compared, never touched.
    uint8_t *a = (uint8_t *)boot_alloc(196608);
    uint8_t *b = (uint8_t *)boot_alloc(INT32_MAX);
    uint8_t *c = (uint8_t *)boot_alloc(0);
    EXPECT_EQ(a, boot_heap_area);
    EXPECT_EQ(b, boot_heap_area + 196608);
    // INT32_MAX rounds up to 2147483648. The cast is needed because adding 7 to it would overflow
    // an int.
    EXPECT_EQ(c, boot_heap_area + 196608 + ((uint64_t)INT32_MAX + 7) / 8 * 8);
    EXPECT_EQ(heap_live_count, 3u);
}

}  // namespace

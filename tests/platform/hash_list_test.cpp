// SzHash and SzList: order, growth, replacement and removal.
#include <string>

#include <gtest/gtest.h>

#include "braxplatform.h"
#include "common/raii.h"

namespace {

// Exercises the two containers behind the mail parameters without any file. This helper copies the
// enumerated keys into a vector before the list is freed, so the hash tests can compare the order
// in one step; a negative count from a failed call gives an empty vector. The tests cover order
// after replacing and removing, growth, and bad arguments.
std::vector<std::string> Keys(const SzHash *h)
{
    SzList *list = nullptr;
    int n = BLIBCSzHashEnumKey(h, &list);
    brax::ListPtr owner(list);
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i)
        keys.push_back(BLIBCSzListGet(list, i));
    return keys;
}

TEST(SzHashTest, KeepsInsertionOrderAndGrowsPastItsCapacity)
{
    brax::HashPtr h(BLIBCSzHashAlloc(512));
    // The owner keeps the pointer from the allocation while the calls take &raw, so the test
    // relies on growth leaving the handle itself in place.
    SzHash *raw = h.get();
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(BLIBCSzHashSetValue(&raw, ("%K" + std::to_string(i) + "%").c_str(), std::to_string(i).c_str()), 0);
    ASSERT_EQ(BLIBCSzHashCount(raw), 2000);
    auto keys = Keys(raw);
    ASSERT_EQ(keys.size(), 2000u);
    EXPECT_EQ(keys.front(), "%K0%");
    EXPECT_EQ(keys.back(), "%K1999%");
    EXPECT_STREQ(BLIBCSzHashGetValue(raw, "%K1234%"), "1234");
}

TEST(SzHashTest, ReplaceKeepsThePositionAndRemoveKeepsTheOrder)
{
    brax::HashPtr h(BLIBCSzHashAlloc(512));
    SzHash *raw = h.get();
    for (const char *k : {"a", "b", "c", "d"})
        BLIBCSzHashSetValue(&raw, k, k);
    BLIBCSzHashSetValue(&raw, "b", "B");
    EXPECT_EQ(BLIBCSzHashRemoveKey(raw, "a"), 0);
    // Removing a key that is not there counts as success.
    EXPECT_EQ(BLIBCSzHashRemoveKey(raw, "missing"), 0);
    EXPECT_EQ(Keys(raw), (std::vector<std::string>{"b", "c", "d"}));
    EXPECT_STREQ(BLIBCSzHashGetValue(raw, "b"), "B");
    EXPECT_STREQ(BLIBCSzHashGetValue(raw, "d"), "d");
    EXPECT_EQ(BLIBCSzHashGetValue(raw, "a"), nullptr);
    // A null value is stored as an empty string, which keeps it distinct from the null returned
    // for an absent key.
    BLIBCSzHashSetValue(&raw, "null", nullptr);
    EXPECT_STREQ(BLIBCSzHashGetValue(raw, "null"), "");
}

TEST(SzHashTest, BadArguments)
{
    EXPECT_EQ(BLIBCSzHashSetValue(nullptr, "k", "v"), -1);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_BAD_ARG);
    SzHash *none = nullptr;
    EXPECT_EQ(BLIBCSzHashSetValue(&none, "k", "v"), -1);
    EXPECT_EQ(BLIBCSzHashGetValue(nullptr, "k"), nullptr);
    SzList *list = nullptr;
    EXPECT_LT(BLIBCSzHashEnumKey(nullptr, &list), 0);
    EXPECT_EQ(list, nullptr);
}

TEST(SzListTest, PushFindRemoveAndGrow)
{
    brax::ListPtr l(BLIBCSzListAlloc(1));
    SzList *raw = l.get();
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(BLIBCSzListPush(&raw, std::to_string(i).c_str()), 0);
    EXPECT_EQ(raw->nItem, 100);
    EXPECT_EQ(BLIBCSzListFind(raw, "42"), 42);
    EXPECT_EQ(BLIBCSzListFind(raw, "x"), -1);
    EXPECT_EQ(BLIBCSzListRemove(raw, 0), 0);
    // Later entries move down by one. 99 are left, so index 99 is now out of range for both
    // reading and removing.
    EXPECT_STREQ(BLIBCSzListGet(raw, 0), "1");
    EXPECT_EQ(BLIBCSzListGet(raw, 99), nullptr);
    EXPECT_EQ(BLIBCSzListRemove(raw, 99), -1);
    EXPECT_EQ(BLIBCSzListPush(&raw, nullptr), -1);
}

}  // namespace

// The string-keyed hash map.
#include <QVAPI.h>

#include "hashmap/hashmap.h"

#include <gtest/gtest.h>

namespace {

TEST(KeyHash, AbcHasItsDocumentedHomeSlots) {
    EXPECT_EQ(qv::hashmap::keyCrc("abc"), 0xCA6598D0u);
    EXPECT_EQ(qv::hashmap::mixKeyHash(0xCA6598D0u), 0xD24E99D4u);
    EXPECT_EQ(qv::hashmap::homeSlot("abc", 256), 212u);
    EXPECT_EQ(qv::hashmap::homeSlot("abc", 512), 468u);
}

TEST(Hashmap, PutGetRemove) {
    QV_HASHMAP* map = QV_HashmapNew();
    ASSERT_NE(map, nullptr);
    int a = 1;
    EXPECT_EQ(QV_HashmapPut(map, "a", &a), 0);
    void* v = nullptr;
    EXPECT_EQ(QV_HashmapGet(map, "a", &v), 0);
    EXPECT_EQ(v, &a);
    EXPECT_EQ(QV_HashmapRemove(map, "a"), 0);
    EXPECT_EQ(QV_HashmapGet(map, "a", &v), -3);
    EXPECT_EQ(v, nullptr);
    QV_HashmapFree(map);
}

}  // namespace

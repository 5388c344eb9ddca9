/*
 * Checks that the random generators fill just the length asked for, refuse null or empty requests,
 * do not repeat themselves and serve large requests. One test compares parent and child output
 * after a fork.
 */
#include "common/util/random.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/fork_child.h"

TEST(GenRandomBytes, FillsExactlyTheAskedLength) {
    std::vector<uint8_t> buf(9, 0xEE);
    EXPECT_EQ(5, GenRandomBytes(buf.data(), 5));
    // Bytes past the asked length stay untouched.
    for (size_t i = 5; i < buf.size(); ++i) EXPECT_EQ(0xEE, buf[i]);
}

TEST(GenRandomBytes, NullOrEmptyWritesNothing) {
    uint8_t b = 0x5A;
    EXPECT_EQ(0, GenRandomBytes(nullptr, 16));
    EXPECT_EQ(0, GenRandomBytes(&b, 0));
    EXPECT_EQ(0, GenRandomBytes(&b, -3));
    EXPECT_EQ(0x5A, b);
}

TEST(GenRandomBytes, TwoCallsDiffer) {
    std::vector<uint8_t> a(32), b(32);
    ASSERT_EQ(32, GenRandomBytes(a.data(), 32));
    ASSERT_EQ(32, GenRandomBytes(b.data(), 32));
    EXPECT_NE(a, b);
}

TEST(CtrDrbgRandom, ForkedChildDoesNotRepeatTheParentStream) {
    // Using the generator before the fork makes the child inherit a state already in use, the case
    // in which both could produce the same stream.
    std::vector<uint8_t> warm(16);
    ASSERT_EQ(0, CtrDrbgRandom(nullptr, warm.data(), warm.size()));

    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    int rc = testing_support::RunInChild([&] {
        uint8_t out[32];
        if (CtrDrbgRandom(nullptr, out, sizeof out) != 0) return 1;
        return write(fds[1], out, sizeof out) == static_cast<ssize_t>(sizeof out) ? 0 : 2;
    });
    ASSERT_EQ(0, rc);
    uint8_t child[32];
    ASSERT_EQ(32, read(fds[0], child, sizeof child));
    close(fds[0]);
    close(fds[1]);

    uint8_t parent[32];
    ASSERT_EQ(0, CtrDrbgRandom(nullptr, parent, sizeof parent));
    EXPECT_NE(0, memcmp(child, parent, sizeof parent));
}

TEST(CtrDrbgRandom, LargeRequestsAreServed) {
    std::vector<uint8_t> big(5000, 0);
    ASSERT_EQ(0, CtrDrbgRandom(nullptr, big.data(), big.size()));
    size_t zeros = 0;
    for (uint8_t v : big) zeros += (v == 0);
    // About 5000 / 256, or 20, zero octets are expected by chance. A block of 100 or more left
    // unfilled would exceed the limit.
    EXPECT_LT(zeros, 100u);
}

// The small platform pieces everything else stands on: descriptor ownership and error texts.
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error_text.hpp"
#include "platform/handle.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "support/system.hpp"

namespace vx::platform {
namespace {

// Both ends are owners, so a test that stops half way still closes them. Tests unpack this as [r,
// w], which relies on the order of the members: swapping them would compile and give each test the
// wrong end.
struct PipeEnds {
    UniqueFd read, write;
};
PipeEnds make_pipe() {
    int fds[2];
    if (!test::make_pipe(fds)) throw std::runtime_error("pipe");
    // The order is that of pipe(): index 0 is read from, index 1 is written to.
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}
bool is_open(int fd) { return test::descriptor_is_open(fd); }

// What a handle of a resource whose empty value is -1 released, in order.
std::vector<int> g_released;
// The release function is a template argument of UniqueValue, so it is a plain function with no
// state of its own. That is why the record it appends to is a global.
void record_release(int v) noexcept { g_released.push_back(v); }
using Recorded = UniqueValue<int, record_release, -1>;

// Each case acts on handles in a scope of its own, and the list it leaves is compared after that
// scope has ended, so releases made by destructors count as well.
TEST(UniqueValue, ReleasesEachValueOnceAndNeverTheEmptyOne) {
    struct Case {
        const char* name;
        std::function<void()> act;
        std::vector<int> released;
    } const cases[] = {
        {"dropped", [] { Recorded h(0); }, {0}},  // 0 is a value like any other; only -1 is empty
        {"empty dropped", [] { Recorded h; }, {}},
        {"moved",
         [] {
             // The move leaves a at -1, so b's destructor alone records the 3. If a kept its value
             // the list would be {3, 3}.
             Recorded a(3);
             Recorded b(std::move(a));
             EXPECT_FALSE(a);
             EXPECT_EQ(b.get(), 3);
         },
         {3}},
        {"assigned over",
         [] {
             // The assignment releases b's old 5 at once, which is checked inside the scope. The 4
             // follows when b is destroyed, and the emptied a adds nothing: {5, 4}.
             Recorded a(4), b(5);
             b = std::move(a);
             EXPECT_EQ(g_released, std::vector<int>{5});
         },
         {5, 4}},
        {"moved onto itself",
         [] {
             Recorded a(6);
             // a and same are one object. An assignment that released the old value before taking
             // the new one would record 6 too early and leave the handle empty.
             Recorded& same = a;
             a = std::move(same);
             EXPECT_EQ(a.get(), 6);
         },
         {6}},
        {"given up",
         [] {
             // release() hands the value to the caller without recording it, so the expected list
             // stays empty even after h is destroyed.
             Recorded h(7);
             EXPECT_EQ(h.release(), 7);
             EXPECT_FALSE(h);
         },
         {}},
        {"reset to another",
         [] {
             Recorded h(8);
             // The 8 is released by the reset, the 9 by the destructor.
             h.reset(9);
             EXPECT_TRUE(h);
         },
         {8, 9}},
        {"reset to empty",
         [] {
             Recorded h(10);
             // Without an argument reset() stores -1. The destructor then has to skip it, or the
             // list would be {10, -1}.
             h.reset();
             EXPECT_FALSE(h);
             EXPECT_EQ(h.get(), -1);
         },
         {10}},
    };
    for (const auto& c : cases) {
        // The record is shared by the cases, so it has to be emptied before each one.
        g_released.clear();
        c.act();
        EXPECT_EQ(g_released, c.released) << c.name;
    }
}

TEST(UniqueFd, OwnershipMovesAndClosesExactlyOnce) {
    auto [r, w] = make_pipe();
    // The number is kept apart because r no longer has it after the move, while the checks below
    // still ask the system about it.
    const int raw = r.get();
    UniqueFd moved(std::move(r));
    EXPECT_FALSE(r);
    EXPECT_EQ(moved.get(), raw);
    UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(is_open(raw));
    assigned = UniqueFd();  // closes the one it held
    // A descriptor number can be handed out again, so this check holds as long as nothing opens a
    // descriptor between the close and here.
    EXPECT_FALSE(is_open(raw));
    EXPECT_TRUE(assigned.close().has_value()) << "closing nothing is not an error";
}

TEST(UniqueFd, WriteAllDeliversEverythingThroughPartialWritesAndReadSomeSeesTheEnd) {
    auto [r, w] = make_pipe();
    std::string sent(3 << 20, '\0');  // far more than a pipe holds: the writer is cut short many times
    // i * 7 alone repeats every 256 bytes. Adding i / 4096 shifts each 4 KiB block by one, so lost
    // or swapped blocks show: byte 0 is 0, byte 4096 is 1.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = char(i * 7 + i / 4096);
    // Writing needs a thread of its own: a full pipe blocks the writer until someone reads, and on
    // one thread nobody would.
    std::thread writer([&w, &sent] {
        EXPECT_TRUE(w.write_all(sent).has_value());
        // Closing the write end is what gives the reader its end. Without it the loop below would
        // wait forever for more.
        w.reset();
    });
    std::string got;
    std::array<char, 65536> buf;
    for (;;) {
        auto n = r.read_some(buf);
        ASSERT_TRUE(n.has_value()) << error_text(n.error());
        if (*n == 0) break;
        got.append(buf.data(), *n);
    }
    writer.join();
    EXPECT_EQ(got, sent);
}

TEST(UniqueFd, FailuresCarryTheirErrno) {
    struct Case {
        const char* name;
        int expected;
        std::function<int()> act;
    } const cases[] = {
        {"read from nothing", EBADF, [] { std::array<char, 4> b; return UniqueFd().read_some(b).error(); }},
        {"write to nothing", EBADF, [] { return UniqueFd().write_all(std::string_view("x")).error(); }},
        {"flush nothing", EBADF, [] { return UniqueFd().sync().error(); }},
        {"write with no reader", EPIPE,
         [] {
             // The read end is closed before the write, so the pipe has no reader left and the
             // write fails with EPIPE.
             auto [r, w] = make_pipe();
             r.reset();
             return w.write_all(std::string_view("x")).error();
         }},
        {"read from a write end", EBADF,
         [] {
             auto [r, w] = make_pipe();
             std::array<char, 4> b;
             return w.read_some(b).error();
         }},
    };
    // As both programs do: a reader that went away is an error to the writer, not its end.
    platform::prepare_standard_streams();
    for (const auto& c : cases) EXPECT_EQ(c.act(), c.expected) << c.name;
}

TEST(ErrorText, TheSystemsWordsFromAnyThread) {
    struct Case {
        int err;
        const char* text;
    } const cases[] = {
        {ENOENT, "No such file or directory"},
        {EACCES, "Permission denied"},
        {ENOSPC, "No space left on device"},
        {99999, "Unknown error 99999"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(c.err), c.text) << c.err;
    // Unknown values are formatted per call: threads asking at once each get their own number.
    std::vector<std::thread> threads;
    std::atomic<int> wrong = 0;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 2000; ++i) {
                // Each thread has its own range of numbers: thread 1 asks for 110000 to 111999,
                // thread 2 for 120000 to 121999. A text that leaked from another thread therefore
                // cannot match.
                int err = 100000 + t * 10000 + i;
                if (error_text(err) != "Unknown error " + std::to_string(err)) ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A resumed download trusts only a range that is in order and inside its total.
TEST(ContentRange, OnlyOrderedRangesInsideTheirTotal) {
    struct Case {
        const char* name;
        std::optional<std::string> header;
        std::optional<std::array<std::uint64_t, 3>> range;  // first, last, total (0: "*")
    };
    // The last byte is inclusive: 0-99/100 is the whole, and 0-100/100 names a byte past the end.
    // 18446744073709551615 is the largest 64-bit number, so one more must be refused, not wrapped
    // to 0.
    const Case cases[] = {
        {"Whole", "bytes 0-99/100", std::array<std::uint64_t, 3>{0, 99, 100}},
        {"Resumed", "bytes 40-99/100", std::array<std::uint64_t, 3>{40, 99, 100}},
        {"TotalNotKnown", "bytes 40-99/*", std::array<std::uint64_t, 3>{40, 99, 0}},
        {"LargestNumbers", "bytes 0-18446744073709551614/18446744073709551615",
         std::array<std::uint64_t, 3>{0, 18446744073709551614u, 18446744073709551615u}},
        {"NumberPast64Bits", "bytes 0-1/18446744073709551616", std::nullopt},
        {"Unsatisfiable", "bytes */100", std::nullopt},
        {"Reversed", "bytes 9-1/100", std::nullopt},
        {"LastAtTotal", "bytes 0-100/100", std::nullopt},
        {"SignedNumber", "bytes +1-2/3", std::nullopt},
        {"TrailingSpace", "bytes 1-2/3 ", std::nullopt},
        {"OtherUnit", "items 1-2/3", std::nullopt},
        {"NoHeader", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_content_range(c.header);
        // This has to be an ASSERT: past it, a parsed result means that c.range has a value too,
        // and the lines below dereference it.
        ASSERT_EQ(got.has_value(), c.range.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->first, (*c.range)[0]) << c.name;
        EXPECT_EQ(got->last, (*c.range)[1]) << c.name;
        // A total given as "*" comes back without a value and is compared as 0, the table's mark
        // for it.
        EXPECT_EQ(got->total.value_or(0), (*c.range)[2]) << c.name;
    }
}

}  // namespace
}  // namespace vx::platform

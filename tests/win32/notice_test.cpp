// Windows' note at a batch's end: a balloon on a notification icon, against a stand-in
// notification area (stand_in_tray.hpp).
#include <gtest/gtest.h>

#include <atomic>

#include "platform/desktop_session.hpp"
#include "stand_in_tray.hpp"

namespace vx {
namespace {

using test::carries;
using test::icon_event;
using test::StandInTray;

TEST(Notice, ShownClickedTimedOutAndTakenBackWithTheProgram) {
    StandInTray tray;
    if (FindWindowW(L"Shell_TrayWnd", nullptr) != tray.window()) GTEST_SKIP() << "this session has a notification area";
    std::atomic<int> clicks = 0;

    // Up: the icon, its version, then the balloon with the title and the tally.
    ASSERT_TRUE(platform::notify("Voxtrell", "7 files transcribed, 1 failed", [&] { ++clicks; }));
    ASSERT_TRUE(tray.wait_for(3));
    auto calls = tray.calls();
    ASSERT_EQ(calls[0].process, GetCurrentProcessId());
    EXPECT_EQ(tray.operations(), (std::vector<DWORD>{NIM_ADD, NIM_SETVERSION, NIM_MODIFY}));
    EXPECT_TRUE(carries(calls[2], L"7 files transcribed, 1 failed"));
    EXPECT_TRUE(carries(calls[2], L"Voxtrell"));
    const HWND icon = calls[0].icon_window;

    // A second note while the first is up takes its place on the same icon.
    ASSERT_TRUE(platform::notify("Voxtrell", "2 files transcribed", [&] { clicks += 10; }));
    ASSERT_TRUE(tray.wait_for(4));
    EXPECT_EQ(tray.operations().back(), DWORD(NIM_MODIFY));
    EXPECT_TRUE(carries(tray.calls().back(), L"2 files transcribed"));

    // A click runs the last note's action, once, and takes the icon away.
    icon_event(icon, NIN_BALLOONUSERCLICK);
    ASSERT_TRUE(tray.wait_for(5));
    EXPECT_EQ(tray.operations().back(), DWORD(NIM_DELETE));
    EXPECT_EQ(clicks, 10);
    icon_event(icon, NIN_BALLOONUSERCLICK);
    EXPECT_EQ(clicks, 10);

    // A note that goes away by itself takes its icon with it, and no action runs.
    ASSERT_TRUE(platform::notify("Voxtrell", "1 file transcribed", [&] { ++clicks; }));
    ASSERT_TRUE(tray.wait_for(8));
    icon_event(icon, NIN_BALLOONTIMEOUT);
    ASSERT_TRUE(tray.wait_for(9));
    EXPECT_EQ(tray.operations().back(), DWORD(NIM_DELETE));
    EXPECT_EQ(clicks, 10);
    platform::settle_notices(std::chrono::seconds(30));  // nothing up: back at once

    // One still up when the program ends is given its moment, then taken back.
    ASSERT_TRUE(platform::notify("Voxtrell", "1 file transcribed", {}));
    ASSERT_TRUE(tray.wait_for(12));
    platform::settle_notices(std::chrono::milliseconds(200));
    ASSERT_TRUE(tray.wait_for(13));
    EXPECT_EQ(tray.operations().back(), DWORD(NIM_DELETE));
}

TEST(Notice, WithoutANotificationAreaNothingIsShown) {
    // Wine without a display has none, as a service session has none.
    if (FindWindowW(L"Shell_TrayWnd", nullptr)) GTEST_SKIP() << "this session has a notification area";
    EXPECT_FALSE(platform::notify("Voxtrell", "1 file transcribed", {}));
    platform::settle_notices(std::chrono::seconds(30));  // back at once
}

}  // namespace
}  // namespace vx

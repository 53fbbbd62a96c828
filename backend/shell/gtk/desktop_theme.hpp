#pragma once
// The desktop's light or dark preference, handed to GTK so that the page's prefers-color-scheme
// follows it.
namespace vx::shell {

// GTK 3 reads its own settings (settings.ini, XSettings, GTK_THEME) but not the desktop portal's
// org.freedesktop.appearance color-scheme, which newer desktops set instead. This asks the portal
// once, without blocking, and follows its changes; without a portal GTK's own setting stays.
// Call after gtk_init on the UI thread.
void follow_desktop_colour_scheme();

}  // namespace vx::shell

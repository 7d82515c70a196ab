// The real program as a person meets it: started on a display with a window manager, looked at
// through the window system, clicked with a real pointer (xdotool), and ended by its close button.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assets/page_files.h"
#include "commands/command_table.h"
#include "display_tools.h"
#include "install/install.h"
#include "install/install_fixture.h"
#include "net/loopback_server.h"
#include "shell/shell_app.h"

extern char** environ;

namespace brackwen::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using install::testing::InstallSandbox;
using install::testing::PackageEntry;
using testing::page_eval;
using testing::run_tool;
using testing::ScreenPoint;
using testing::window_place;

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

// The launcher started as a separate process; killed with the test if it is still running.
class LauncherProcess {
 public:
  // `unset` names environment variables the program must not see.
  explicit LauncherProcess(const std::filesystem::path& stderr_file, std::vector<std::string> unset = {}) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      const std::string name = text.substr(0, text.find('='));
      if (std::find(unset.begin(), unset.end(), name) == unset.end()) environment.push_back(text);
    }
    std::vector<char*> envp;
    for (auto& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string program = BRACKWEN_LAUNCHER_PROGRAM;
    char* argv[] = {program.data(), nullptr};

    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Never outlive the test, even when it is killed for taking too long.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      const int err = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) dup2(err, STDERR_FILENO);
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
  }
  LauncherProcess(const LauncherProcess&) = delete;
  LauncherProcess& operator=(const LauncherProcess&) = delete;
  ~LauncherProcess() {
    if (!exit_status_ && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // The exit status (128 + signal when killed), or nullopt while it is still running after `limit`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exit_status_) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (std::chrono::steady_clock::now() > deadline) {
        break;
      } else {
        sleep_for(20ms);
      }
    }
    return exit_status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// The launcher's visible top-level window, once it is mapped.
std::uint64_t find_launcher_window(pid_t pid, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string found =
        run_tool("xdotool search --onlyvisible --pid " + std::to_string(pid) + " --name \"^Brackwen Launcher$\"");
    if (!found.empty()) return std::stoull(found);
    sleep_for(100ms);
  }
  return 0;
}

std::string property(std::uint64_t window, const std::string& name) {
  return run_tool("xprop -id " + std::to_string(window) + " " + name);
}

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

std::ostream& operator<<(std::ostream& out, const WindowSize& size) {
  return out << size.width << "x" << size.height;
}

WindowSize window_size(std::uint64_t window) {
  const std::string geometry = run_tool("xdotool getwindowgeometry --shell " + std::to_string(window));
  std::smatch match;
  WindowSize size;
  if (std::regex_search(geometry, match, std::regex("WIDTH=(\\d+)"))) size.width = std::stoi(match[1]);
  if (std::regex_search(geometry, match, std::regex("HEIGHT=(\\d+)"))) size.height = std::stoi(match[1]);
  return size;
}

// Number of distinct colours in the window's area of the screen; a blank or unpainted page has
// a handful, the launcher page with its backdrop thousands.
int colours_in_window(std::uint64_t window, const std::filesystem::path& keep_as = {}) {
  const ScreenPoint place = window_place(window);
  const WindowSize size = window_size(window);
  const std::string crop = std::to_string(size.width) + "x" + std::to_string(size.height) + "+" +
                           std::to_string(place.x) + "+" + std::to_string(place.y);
  const std::string shot = keep_as.empty() ? "/tmp/brackwen-shot-" + std::to_string(getpid()) + ".png" : keep_as.string();
  run_tool("import -window root -crop " + crop + " " + shot);
  const std::string count = run_tool("convert " + shot + " -format %k info:");
  if (keep_as.empty()) std::filesystem::remove(shot);
  return count.empty() ? 0 : std::stoi(count);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    sleep_for(100ms);
  }
  return true;
}

// Where the launcher page puts its controls in a window of the start size, read from the page
// itself so that the clicks follow the page's layout.
struct PageLayout {
  ScreenPoint primary;
  ScreenPoint close;
  ScreenPoint drag;
  ScreenPoint keep_installing;
  ScreenPoint stop_and_close;
};

PageLayout probe_page_layout() {
  PageLayout layout;
  ShellOptions options;
  options.pages = [](std::string_view path) { return assets::find_page_file(path); };
  options.on_page_loaded = [&](ShellSession& session) {
    const json found = page_eval(session, R"js(
      while (document.getElementById('windowControls').hidden) await new Promise(r => setTimeout(r, 20));
      const centre = element => {
        const box = element.getBoundingClientRect();
        return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];
      };
      const drag = document.querySelector('[data-shell-drag-region]');
      const box = drag.getBoundingClientRect();
      const question = document.getElementById('closeQuestion');
      question.showModal();
      const keepInstalling = centre(document.getElementById('keepInstallingButton'));
      const stopAndClose = centre(document.getElementById('stopAndCloseButton'));
      question.close();
      return {
        primary: centre(document.getElementById('primaryAction')),
        close: centre(document.getElementById('closeButton')),
        drag: [Math.round(box.left + Math.min(300, box.width / 2)), Math.round(box.top + box.height / 2)],
        keepInstalling,
        stopAndClose,
      };)js");
    if (found.is_object()) {
      layout.primary = {found["primary"][0], found["primary"][1]};
      layout.close = {found["close"][0], found["close"][1]};
      layout.drag = {found["drag"][0], found["drag"][1]};
      layout.keep_installing = {found["keepInstalling"][0], found["keepInstalling"][1]};
      layout.stop_and_close = {found["stopAndClose"][0], found["stopAndClose"][1]};
    }
    session.close();
  };
  run_shell(options, commands::launcher_command_table());
  return layout;
}

std::string click_at(std::uint64_t window, ScreenPoint point) {
  return run_tool("xdotool mousemove --window " + std::to_string(window) + " " + std::to_string(point.x) + " " +
                  std::to_string(point.y) + " click 1");
}

// A release big enough, and served slowly enough (640 KB a second), that its install lasts a
// few seconds.
struct SlowRelease {
  SlowRelease(InstallSandbox& sandbox, const std::string& version, std::size_t megabytes) {
    std::string blob(megabytes * 1024 * 1024, '\0');
    std::mt19937 random(8);
    for (auto& byte : blob) byte = static_cast<char>(random());
    const std::vector<PackageEntry> entries = {PackageEntry("bin/game", "#!/bin/sh\nexit 0\n", 0755),
                                               PackageEntry("data/blob.bin", blob, std::nullopt, true)};
    zip = install::testing::build_zip(entries);
    const std::string path = "/game-" + version + ".zip";
    server.routes().Get(path, [this](const httplib::Request&, httplib::Response& response) {
      server.count_request();
      response.set_content_provider(zip.size(), "application/zip",
                                    [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                      std::this_thread::sleep_for(100ms);
                                      sink.write(zip.data() + offset, std::min<size_t>(length, 64 * 1024));
                                      return true;
                                    });
    });
    server.start();
    sandbox.write_manifest({install::testing::release_json(version, zip, server.url(path), entries)});
  }

  std::string zip;
  brackwen::testing::LoopbackServer server;
};

// Waits for the page, then presses the primary button until the release's download starts.
::testing::AssertionResult start_install(std::uint64_t window, const PageLayout& layout, SlowRelease& release) {
  if (!wait_until([&] { return colours_in_window(window) > 500; }, 30s)) {
    return ::testing::AssertionFailure() << "the page was never painted";
  }
  // Until the page has its manifest and status the primary button does nothing.
  const bool started = wait_until(
      [&] {
        click_at(window, layout.primary);
        return wait_until([&] { return release.server.request_count() > 0; }, 1500ms);
      },
      30s);
  if (started) return ::testing::AssertionSuccess();
  colours_in_window(window, std::filesystem::current_path() / "launcher_install_not_started.png");
  return ::testing::AssertionFailure()
         << "the primary button never started an install; see launcher_install_not_started.png";
}

// Mean brightness, 0 to 1, of the part of the window `size` large around `centre` (window
// coordinates), or of the whole window.
double window_brightness(std::uint64_t window, std::optional<std::pair<ScreenPoint, WindowSize>> part = {}) {
  const ScreenPoint place = window_place(window);
  const auto [centre, size] = part.value_or(std::pair{ScreenPoint{}, window_size(window)});
  const int left = place.x + (part ? centre.x - size.width / 2 : 0);
  const int top = place.y + (part ? centre.y - size.height / 2 : 0);
  const std::string shot = "/tmp/brackwen-brightness-" + std::to_string(getpid()) + ".png";
  run_tool("import -window root -crop " + std::to_string(size.width) + "x" + std::to_string(size.height) + "+" +
           std::to_string(left) + "+" + std::to_string(top) + " " + shot);
  const std::string mean = run_tool("convert " + shot + " -colorspace Gray -format %[fx:mean] info:");
  std::filesystem::remove(shot);
  // No picture (the window has gone) compares false with every bound.
  return mean.empty() ? std::nan("") : std::stod(mean);
}

bool has_session_bus() {
  return !run_tool("dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId").empty();
}

class LauncherWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { alarm(150); }
  void TearDown() override { alarm(0); }

  InstallSandbox sandbox_;
  brackwen::testing::TempDir scratch_;
};

TEST_F(LauncherWindowTest, OpensOneFramelessFocusedWindowThatKeepsItsMinimumSize) {
  sandbox_.use_local_release("1.0.0", {PackageEntry("bin/game", "#!/bin/sh\n", 0755)});
  LauncherProcess launcher(scratch_ / "stderr.txt");
  const std::uint64_t window = find_launcher_window(launcher.pid());
  ASSERT_NE(window, 0u) << "no launcher window appeared";
  // Every look at the window until its page is painted finds it dark: no white first frames.
  double brightest = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        brightest = std::max(brightest, window_brightness(window));
        return colours_in_window(window) > 500;
      },
      30s));
  EXPECT_LT(brightest, 0.3);
  // The page is painted by the web process; the window's own process never draws with GL, so
  // it has loaded no GL driver.
  const std::string maps = brackwen::testing::read_file("/proc/" + std::to_string(launcher.pid()) + "/maps");
  ASSERT_NE(maps.find("libwebkit2gtk"), std::string::npos) << "not the window's process";
  EXPECT_EQ(maps.find("_dri.so"), std::string::npos);
  EXPECT_EQ(maps.find("libEGL_mesa"), std::string::npos);

  EXPECT_EQ(window_size(window), (WindowSize{1280, 760}));
  EXPECT_NE(property(window, "WM_NAME").find("\"Brackwen Launcher\""), std::string::npos);
  EXPECT_NE(property(window, "WM_WINDOW_ROLE").find("\"main\""), std::string::npos);
  // No decorations asked of the window manager, and none given.
  EXPECT_NE(property(window, "_MOTIF_WM_HINTS").find("= 0x2, 0x0,"), std::string::npos);
  EXPECT_NE(property(window, "_NET_FRAME_EXTENTS").find("= 0, 0, 0, 0"), std::string::npos);
  const std::string hints = property(window, "WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("minimum size: 1024 by 650"), std::string::npos) << hints;
  EXPECT_EQ(hints.find("maximum size"), std::string::npos) << hints;
  EXPECT_NE(property(window, "_NET_WM_ICON").find("Icon (16 x 16)"), std::string::npos);
  EXPECT_EQ(run_tool("xdotool getactivewindow"), std::to_string(window) + "\n") << "the window is not focused";

  // A busy machine may take a while to carry out a resize: wait for the expected size, bounded.
  const auto resize_to = [&](int width, int height, WindowSize expected) {
    run_tool("xdotool windowsize " + std::to_string(window) + " " + std::to_string(width) + " " +
             std::to_string(height));
    wait_until([&] { return window_size(window) == expected; }, 5s);
    EXPECT_EQ(window_size(window), expected);
  };
  resize_to(800, 500, WindowSize{1024, 650});
  resize_to(1500, 900, WindowSize{1500, 900});

  // The window manager's close (Alt+F4 in openbox) ends the program like the page's close button.
  run_tool("xdotool windowactivate --sync " + std::to_string(window) + " key alt+F4");
  EXPECT_EQ(launcher.wait_for_exit(10s), 0);
}

TEST_F(LauncherWindowTest, InstallsOnAClickWhileTheWindowStillMovesAndClosesWithZero) {
  const PageLayout layout = probe_page_layout();
  ASSERT_NE(layout.primary.x, 0) << "could not read the page's layout";

  SlowRelease release(sandbox_, "1.0.0", 2);
  LauncherProcess launcher(scratch_ / "stderr.txt");
  const std::uint64_t window = find_launcher_window(launcher.pid());
  ASSERT_NE(window, 0u) << "no launcher window appeared";
  ASSERT_TRUE(start_install(window, layout, release));

  // A drag on the top bar while the install runs still moves the window.
  const ScreenPoint before = window_place(window);
  testing::drag_pointer(window, layout.drag.x, layout.drag.y, 20, 10, sleep_for);
  const ScreenPoint after = window_place(window);
  EXPECT_FALSE(std::filesystem::exists(sandbox_.state_file())) << "the install ended before the drag; no overlap shown";
  EXPECT_EQ(after.x - before.x, 120);
  EXPECT_EQ(after.y - before.y, 60);

  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(sandbox_.state_file()); }, 60s))
      << "current.json never appeared";
  EXPECT_TRUE(std::filesystem::exists(sandbox_.versions() / "1.0.0" / "data" / "blob.bin"));
  EXPECT_EQ(release.server.request_count(), 1);

  // Kept beside the test for a person to look at.
  sleep_for(1500ms);
  EXPECT_GT(colours_in_window(window, std::filesystem::current_path() / "launcher_after_install.png"), 1000);

  click_at(window, layout.close);
  EXPECT_EQ(launcher.wait_for_exit(10s), 0);
}

TEST_F(LauncherWindowTest, ClosingDuringAnInstallAsksOnThePageAndKeepInstallingKeepsTheWindow) {
  const PageLayout layout = probe_page_layout();
  ASSERT_NE(layout.keep_installing.x, 0) << "could not read the page's layout";
  SlowRelease release(sandbox_, "1.0.0", 8);
  LauncherProcess launcher(scratch_ / "stderr.txt");
  const std::uint64_t window = find_launcher_window(launcher.pid());
  ASSERT_NE(window, 0u) << "no launcher window appeared";
  ASSERT_TRUE(start_install(window, layout, release));
  // Where the question's "Keep installing" appears: dark page before, a lit button after.
  const auto keep_installing = std::pair{layout.keep_installing, WindowSize{120, 24}};
  const double plain = window_brightness(window, keep_installing);

  // The window manager's close (Alt+F4 in openbox), then the page's own close button.
  const std::function<void()> closers[] = {
      [&] { run_tool("xdotool windowactivate --sync " + std::to_string(window) + " key alt+F4"); },
      [&] { click_at(window, layout.close); },
  };
  for (const auto& close : closers) {
    close();
    EXPECT_TRUE(wait_until([&] { return window_brightness(window, keep_installing) > plain * 2; }, 5s))
        << "no question on the page: brightness " << window_brightness(window, keep_installing) << " against "
        << plain;
    const std::optional<int> ended = launcher.wait_for_exit(500ms);
    ASSERT_FALSE(ended) << "the launcher ended during its install with status " << ended.value_or(-1) << ": "
                        << brackwen::testing::read_file(scratch_ / "stderr.txt");
    click_at(window, layout.keep_installing);
    EXPECT_TRUE(wait_until([&] { return window_brightness(window, keep_installing) < plain * 1.5; }, 5s))
        << "the question stayed";
  }
  EXPECT_FALSE(std::filesystem::exists(sandbox_.state_file())) << "the install ended before the questions; no overlap";

  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(sandbox_.state_file()); }, 60s))
      << "the install did not go on after Keep installing";
  EXPECT_EQ(find_launcher_window(launcher.pid(), 1s), window);
  // With no job running the close is immediate.
  sleep_for(1s);
  run_tool("xdotool windowactivate --sync " + std::to_string(window) + " key alt+F4");
  EXPECT_EQ(launcher.wait_for_exit(10s), 0);
}

TEST_F(LauncherWindowTest, StopAndCloseDuringAnUpdateEndsTheProgramWithThePreviousInstallIntact) {
  const PageLayout layout = probe_page_layout();
  ASSERT_NE(layout.stop_and_close.x, 0) << "could not read the page's layout";
  sandbox_.use_local_release("1.0.0", {PackageEntry("bin/game", "#!/bin/sh\necho one\n", 0755)});
  const auto installed = install::install_game();
  ASSERT_TRUE(installed) << installed.error();
  const std::string state_before = brackwen::testing::read_file(sandbox_.state_file());
  const auto installed_before = install::testing::tree_contents(sandbox_.versions());

  SlowRelease release(sandbox_, "2.0.0", 8);
  LauncherProcess launcher(scratch_ / "stderr.txt");
  const std::uint64_t window = find_launcher_window(launcher.pid());
  ASSERT_NE(window, 0u) << "no launcher window appeared";
  ASSERT_TRUE(start_install(window, layout, release));
  const auto stop_and_close = std::pair{layout.stop_and_close, WindowSize{120, 24}};
  const double plain = window_brightness(window, stop_and_close);

  click_at(window, layout.close);
  // The picture behind that spot is lit, so the question only shifts its light a little there; the
  // click below proves the button was there by stopping the install.
  double asked = 0;
  ASSERT_TRUE(wait_until([&] {
    asked = window_brightness(window, stop_and_close);
    return std::abs(asked - plain) > plain * 0.08;
  }, 5s)) << "no question on the page: " << asked << " against " << plain;
  click_at(window, layout.stop_and_close);
  const auto clicked = std::chrono::steady_clock::now();
  EXPECT_EQ(launcher.wait_for_exit(10s), 0) << brackwen::testing::read_file(scratch_ / "stderr.txt");
  EXPECT_LT(std::chrono::steady_clock::now() - clicked, 2s) << "the install was not stopped promptly";

  EXPECT_EQ(brackwen::testing::read_file(sandbox_.state_file()), state_before);
  EXPECT_EQ(install::testing::tree_contents(sandbox_.versions()), installed_before);
}

TEST_F(LauncherWindowTest, SecondStartOnTheSessionBusPresentsTheOpenWindow) {
  if (!has_session_bus()) GTEST_SKIP() << "needs a session bus; ctest runs it under dbus-run-session";
  sandbox_.use_local_release("1.0.0", {PackageEntry("bin/game", "#!/bin/sh\n", 0755)});
  LauncherProcess first(scratch_ / "first.txt");
  const std::uint64_t window = find_launcher_window(first.pid());
  ASSERT_NE(window, 0u) << "no launcher window appeared";
  run_tool("xdotool windowminimize --sync " + std::to_string(window));
  ASSERT_NE(property(window, "WM_STATE").find("Iconic"), std::string::npos);

  LauncherProcess second(scratch_ / "second.txt");
  EXPECT_EQ(second.wait_for_exit(20s), 0) << brackwen::testing::read_file(scratch_ / "second.txt");
  EXPECT_TRUE(wait_until([&] { return property(window, "WM_STATE").find("Normal") != std::string::npos; }, 5s))
      << "the open window was not brought back";
  EXPECT_TRUE(wait_until([&] { return run_tool("xdotool getactivewindow") == std::to_string(window) + "\n"; }, 5s))
      << "the open window is not in front";
  const std::string windows = run_tool("xdotool search --onlyvisible --name \"^Brackwen Launcher$\"");
  EXPECT_EQ(windows, std::to_string(window) + "\n") << "a second window opened";

  run_tool("xdotool windowactivate --sync " + std::to_string(window) + " key alt+F4");
  EXPECT_EQ(first.wait_for_exit(10s), 0);
}

TEST_F(LauncherWindowTest, WithoutADisplayEndsWith101AndSaysWhy) {
  LauncherProcess launcher(scratch_ / "stderr.txt", {"DISPLAY", "WAYLAND_DISPLAY"});
  EXPECT_EQ(launcher.wait_for_exit(20s), 101);
  EXPECT_EQ(brackwen::testing::read_file(scratch_ / "stderr.txt"),
            "error while running Brackwen launcher: cannot open display: DISPLAY is not set\n");
}

}  // namespace
}  // namespace brackwen::shell

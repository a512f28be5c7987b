// The chooser and the pickers as a person meets them on Linux: the console
// prompts when there is no display or no zenity, and the real zenity dialogs
// on a private Xvfb display, driven with xdotool.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "convert/convert_test_support.h"
#include "core/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Every tool that this test program starts uses the console prompts unless
// a test hands it a display itself, so that running the tests from a desktop
// session never opens dialogs that nobody answers.
class ConsoleOnlyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }
};

[[maybe_unused]] const ::testing::Environment* const kConsoleOnly =
    ::testing::AddGlobalTestEnvironment(new ConsoleOnlyEnvironment);

const std::string kNoConfig = "No path selected for 'Select config.json file'. Exiting.\n";

bool on_path(const std::string& program) {
  return run_command({"sh", "-c", "command -v \"$0\"", program}).exit_code == 0;
}

}  // namespace

TEST(ConsolePickerTest, WithoutDisplayOrZenityTheConsoleAsks) {
  TempDir dir;
  const fs::path no_programs = dir.path() / "empty-path";
  fs::create_directories(no_programs);
  struct Row {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::string> stdin_text;
    int exit_code;
    std::string out;
    std::string err;
  };
  const Row rows[] = {
      {"no display, end of input", {}, std::nullopt, 0, "", ""},
      {"empty DISPLAY counts as none", {{"DISPLAY", ""}}, "2\n", 1, "Select config.json file\n", kNoConfig},
      {"display but no zenity",
       {{"DISPLAY", ":0"}, {"PATH", no_programs.string()}},
       "2\n",
       1,
       "Select config.json file\n",
       kNoConfig},
      {"Wayland but no zenity, empty line",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"PATH", no_programs.string()}},
       "2\n\n/never/read.json\n",
       1,
       "Select config.json file\n",
       kNoConfig},
      {"unknown choice", {}, "convert\n", 0, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ToolOptions options = in_folder(dir.path(), row.stdin_text);
    options.env = row.env;
    const ToolRun run = run_tool({}, options);
    EXPECT_EQ(run.exit_code, row.exit_code);
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, row.err);
  }
}

namespace {

// An Xvfb server on a display number that it picks itself (the first free
// one), stopped when the object goes.
class XvfbServer {
 public:
  XvfbServer() {
    log_ = (scratch_.path() / "Xvfb.log").string();
    int ready[2];
    if (::pipe(ready) != 0) {
      failure_ = "pipe failed";
      return;
    }
    const std::string fd_text = std::to_string(ready[1]);
    // -noreset: by default the server resets when its last client leaves,
    // and a dialog that connects during a reset cannot open the display.
    std::vector<std::string> args{"Xvfb",        "-displayfd", fd_text, "-screen", "0",
                                  "1024x768x24", "-nolisten",  "tcp",   "-noreset"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const int null_in = ::open("/dev/null", O_RDONLY);
      const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(null_in, 0);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(ready[1]);
    // Xvfb writes the display number once it accepts connections; the pipe
    // ends without one when it cannot start.
    std::string number;
    char c;
    while (::read(ready[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(ready[0]);
    if (pid_ < 0 || number.empty()) {
      failure_ = "Xvfb did not start: " + (fs::exists(log_) ? read_file(log_) : std::string("no log"));
      stop();
      return;
    }
    display_ = ":" + number;
  }
  ~XvfbServer() { stop(); }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  const std::string& display() const { return display_; }
  const std::string& failure() const { return failure_; }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  TempDir scratch_;
  pid_t pid_ = -1;
  std::string log_;
  std::string display_;
  std::string failure_;
};

// The tool started in the background (in a process group of its own, with
// the dialogs it starts), so that the test can answer its dialogs. Killed
// with its dialogs when the object goes while it still runs.
class BackgroundTool {
 public:
  BackgroundTool(const fs::path& cwd, const std::map<std::string, std::string>& env) : io_() {
    std::vector<std::string> args{QEV_TOOL_PATH};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string out = (io_.path() / "out").string();
    const std::string err = (io_.path() / "err").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int null_in = ::open("/dev/null", O_RDONLY);
      ::dup2(null_in, 0);
      ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~BackgroundTool() {
    if (running()) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  BackgroundTool(const BackgroundTool&) = delete;
  BackgroundTool& operator=(const BackgroundTool&) = delete;

  bool running() {
    if (exit_code_ || pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }

  // The exit code once the tool ended; -1 when it was still running after a
  // minute (it is then killed).
  int finish() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (running()) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      exit_code_ = -1;
    }
    return *exit_code_;
  }

  std::string out() const { return read_file(io_.path() / "out"); }
  std::string err() const { return read_file(io_.path() / "err"); }

 private:
  TempDir io_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// A window title as an anchored xdotool pattern (a regular expression).
std::string title_pattern(const std::string& title) {
  std::string pattern = "^";
  for (const char c : title) {
    if (std::string_view("\\.^$|()[]{}*+?").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

class ZenityDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "zenity", "xdotool"}) {
      if (!on_path(program)) GTEST_SKIP() << program << " is not installed (scripts/setup.sh installs it)";
    }
    xvfb_.emplace();
    if (xvfb_->display().empty()) GTEST_SKIP() << "Xvfb cannot start here: " << xvfb_->failure();
    // A fresh GTK profile without recently used files, so that the file
    // chooser opens on the working folder, where typing a path works; in its
    // "Recent" view Enter does not take a typed path.
    write_file(home_ / ".config" / "gtk-3.0" / "settings.ini", "[Settings]\ngtk-recent-files-enabled=false\n");
    env_ = {{"DISPLAY", xvfb_->display()},
            {"HOME", home_.string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
            {"XDG_DATA_HOME", (home_ / ".local/share").string()},
            {"GSETTINGS_BACKEND", "memory"},
            {"NO_AT_BRIDGE", "1"},
            {"QEV_PRESET_PASSPHRASE", kPassPhrase}};
  }

  // One xdotool command; given up after 20 seconds, so that a window that
  // never takes the focus cannot hold the test.
  ToolRun xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), {"timeout", "20", "xdotool"});
    ToolOptions options;
    options.env["DISPLAY"] = xvfb_->display();
    return run_command(args, options);
  }

  // The id of the visible window titled `title`, once it is shown; empty
  // when the tool ended first or nothing came within a minute.
  std::string wait_for_window(BackgroundTool& tool, const std::string& title) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (tool.running() && std::chrono::steady_clock::now() < deadline) {
      const ToolRun found = xdotool({"search", "--onlyvisible", "--name", title_pattern(title)});
      if (found.exit_code == 0 && !found.out.empty()) return found.out.substr(0, found.out.find('\n'));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

  bool window_shown(const std::string& title) {
    return !xdotool({"search", "--onlyvisible", "--name", title_pattern(title)}).out.empty();
  }

  // True once the window titled `title` is gone (or the tool ended); false
  // when it is still there after a few seconds.
  bool window_gone(BackgroundTool& tool, const std::string& title) {
    for (int i = 0; i < 100 && tool.running(); ++i) {
      if (!window_shown(title)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !tool.running();
  }

  // Sends `keys` to the window titled `title` as soon as it shows.
  void press(BackgroundTool& tool, const std::string& title, const std::vector<std::string>& keys) {
    const std::string window = wait_for_window(tool, title);
    ASSERT_FALSE(window.empty()) << "no window '" << title << "'; tool output: " << tool.out() << tool.err();
    xdotool({"windowfocus", "--sync", window});
    std::vector<std::string> args{"key"};
    args.insert(args.end(), keys.begin(), keys.end());
    xdotool(args);
  }

  // Types `path` into the location field of the picker titled `title` and
  // confirms it. The file chooser may still be setting itself up when the
  // first keys arrive, and a folder chooser takes the first Enter on a
  // folder's path to open that folder, so the whole answer is typed again
  // (replacing the field's text) until the picker closes.
  void answer_picker(BackgroundTool& tool, const std::string& title, const fs::path& path) {
    const std::string window = wait_for_window(tool, title);
    ASSERT_FALSE(window.empty()) << "no picker '" << title << "'; tool output: " << tool.out() << tool.err();
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0 && !window_shown(title)) return;  // it took the answer after all
      xdotool({"windowfocus", "--sync", window});
      xdotool({"key", "ctrl+l", "ctrl+a"});
      xdotool({"type", "--delay", "10", path.string()});
      xdotool({"key", "Return"});
      if (window_gone(tool, title)) return;
    }
    FAIL() << "the picker '" << title << "' did not take " << path;
  }

  static constexpr const char* kPassPhrase = "Window Phrase";
  static constexpr const char* kChooser = "QEV Preset Bundle Wizard";
  std::optional<XvfbServer> xvfb_;
  TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  std::map<std::string, std::string> env_;
};

}  // namespace

TEST_F(ZenityDialogTest, ConvertButtonAndTypedPathsRunTheConversion) {
  const fs::path config_folder = dir_.path() / "settings";
  const fs::path bundles = dir_.path() / "bundle folder";
  const fs::path output = dir_.path() / "device";
  for (const fs::path& folder : {config_folder, bundles, output}) {
    fs::create_directories(folder);
  }
  // The file picker only takes an existing file: a first run writes the
  // built-in configuration as config.json. Its output goes elsewhere: a
  // folder picker that opens on a folder with subfolders may take the
  // highlighted subfolder instead of the typed folder.
  ASSERT_EQ(run_tool({"convert", "-c", (config_folder / "config.json").string(), "-i", bundles.string(), "-o",
                      (dir_.path() / "first run").string()},
                     in_folder(dir_.path()))
                .exit_code,
            0);
  ASSERT_TRUE(fs::exists(config_folder / "config.json"));
  const std::string plaintext = R"({"channel": 0, "gain": -3})";
  convert_testing::TestPreset preset;  // brand "Halden Sonic", family "Arc"
  preset.file_names = {"Main.bin"};
  preset.files = {encrypt_with_openssl(plaintext, kPassPhrase)};
  convert_testing::write_bundle(bundles / "Arc.qevspk", preset);

  BackgroundTool tool(dir_.path(), env_);
  // The first button has the focus; Tab moves it to "Convert .qevspk".
  ASSERT_NO_FATAL_FAILURE(press(tool, kChooser, {"Tab", "space"}));
  ASSERT_NO_FATAL_FAILURE(answer_picker(tool, "Select config.json file", config_folder / "config.json"));
  ASSERT_NO_FATAL_FAILURE(answer_picker(tool, "Select folder containing .qevspk bundles", bundles));
  ASSERT_NO_FATAL_FAILURE(answer_picker(tool, "Select output folder", output));

  EXPECT_EQ(tool.finish(), 0) << tool.out() << tool.err();
  EXPECT_NE(tool.out().find("Processing: \"Arc.qevspk\"\n"
                            "  -> speaker-presets/Halden Sonic - Arc/Main.rqspkr\n"
                            "  -> speaker-presets/Halden Sonic - Arc/Main.json\n"
                            "\nDone.\n"),
            std::string::npos)
      << tool.out();
  EXPECT_EQ(tool.err(), "");
  EXPECT_EQ(read_file(output / "speaker-presets" / "Halden Sonic - Arc" / "Main.json"), plaintext);
}

TEST_F(ZenityDialogTest, ClosedDialogsAreNoChoice) {
  struct Row {
    const char* name;
    std::vector<std::string> chooser_keys;
    const char* picker_to_close;  // nullptr: none
    int exit_code;
    std::string err;
  };
  const Row rows[] = {
      {"chooser closed", {"Escape"}, nullptr, 0, ""},
      {"file picker closed", {"Tab", "space"}, "Select config.json file", 1, kNoConfig},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BackgroundTool tool(dir_.path(), env_);
    ASSERT_NO_FATAL_FAILURE(press(tool, kChooser, row.chooser_keys));
    if (row.picker_to_close != nullptr) {
      ASSERT_NO_FATAL_FAILURE(press(tool, row.picker_to_close, {"Escape"}));
    }
    EXPECT_EQ(tool.finish(), row.exit_code);
    EXPECT_EQ(tool.out(), "");
    EXPECT_EQ(tool.err(), row.err);
  }
}

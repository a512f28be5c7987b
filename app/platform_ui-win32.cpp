// The chooser and the pickers on Windows: a small top-level window with one
// button per mode and its own message loop, the common open-file dialog for
// files, and the shell's common item dialog (through COM) for folders. All
// of them are modal on the main thread; a closed window or a cancelled or
// failed dialog is "no choice".

#include "app/platform_ui.h"

#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

#include <commdlg.h>
#include <objbase.h>
#include <shobjidl.h>

#include "app/dialog_text.h"

namespace fs = std::filesystem;

namespace {

constexpr wchar_t kWindowClassName[] = L"PresetWizardWindowClass";

// Outer size of the chooser window and the places of its controls in its
// client area, in pixels.
constexpr int kWindowWidth = 320;
constexpr int kWindowHeight = 200;
constexpr int kPromptX = 50;
constexpr int kPromptY = 20;
constexpr int kPromptWidth = 200;
constexpr int kPromptHeight = 20;
constexpr int kButtonX = 85;
constexpr int kFirstButtonY = 50;
constexpr int kButtonStep = 40;
constexpr int kButtonWidth = 130;
constexpr int kButtonHeight = 30;

// A button ends the chooser with its code. Destroying the window sends
// WM_DESTROY, which posts the quit message with 0; the quit message posted
// afterwards replaces that code, so the loop ends with the button's code.
// The close box, the system menu and Alt+F4 go through default processing,
// which destroys the window and so ends the chooser with 0.
LRESULT CALLBACK chooser_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND: {
      const ModeId mode = mode_for_control(LOWORD(wparam));
      if (mode != ModeId::none) {
        DestroyWindow(window);
        PostQuitMessage(static_cast<int>(mode));
      }
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

// One COM interface pointer, released when the owner goes.
template <typename Interface>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() {
    if (pointer_ != nullptr) {
      pointer_->Release();
    }
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;

  // Where a call that hands out an interface stores it; only used on an
  // empty owner.
  Interface** receive() { return &pointer_; }
  void** receive_void() { return reinterpret_cast<void**>(&pointer_); }
  Interface* operator->() const { return pointer_; }

 private:
  Interface* pointer_ = nullptr;
};

// COM for the calling thread, apartment-threaded without OLE1 DDE, for the
// life of the object. Each successful initialisation (also S_FALSE, "was
// already initialised") is balanced by one uninitialisation; a failed one
// must not be.
class ComApartment {
 public:
  ComApartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComApartment() {
    if (SUCCEEDED(result_)) {
      CoUninitialize();
    }
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  HRESULT result_;
};

// Text that COM allocated for the caller, freed with CoTaskMemFree.
class CoTaskText {
 public:
  CoTaskText() = default;
  ~CoTaskText() { CoTaskMemFree(text_); }
  CoTaskText(const CoTaskText&) = delete;
  CoTaskText& operator=(const CoTaskText&) = delete;

  PWSTR* receive() { return &text_; }
  PCWSTR get() const { return text_; }

 private:
  PWSTR text_ = nullptr;
};

}  // namespace

ModeId choose_operation() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);

  WNDCLASSW window_class{};
  window_class.style = 0;
  window_class.lpfnWndProc = chooser_window_procedure;
  window_class.cbClsExtra = 0;
  window_class.cbWndExtra = 0;
  window_class.hInstance = instance;
  window_class.hIcon = nullptr;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  window_class.lpszMenuName = nullptr;
  window_class.lpszClassName = kWindowClassName;
  // A class left registered by an earlier call in this process makes this
  // fail, and the window is still made from it.
  RegisterClassW(&window_class);

  const std::wstring title = widen_ascii(kChooserTitle);
  const HWND window =
      CreateWindowExW(0, kWindowClassName, title.c_str(), WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, CW_USEDEFAULT,
                      CW_USEDEFAULT, kWindowWidth, kWindowHeight, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) {
    // Without a window nothing can be asked; the tool goes on with the
    // first mode, create, whose pickers then ask for everything.
    return ModeId::create;
  }

  const std::wstring prompt = widen_ascii(kChooserPrompt);
  CreateWindowExW(0, L"STATIC", prompt.c_str(), WS_CHILD | WS_VISIBLE | SS_CENTER, kPromptX, kPromptY, kPromptWidth,
                  kPromptHeight, window, nullptr, instance, nullptr);
  int button_y = kFirstButtonY;
  for (const ModeEntry& mode : kModes) {
    const std::wstring label = widen_ascii(mode.label);
    CreateWindowExW(0, L"BUTTON", label.c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, kButtonX,
                    button_y, kButtonWidth, kButtonHeight, window,
                    reinterpret_cast<HMENU>(static_cast<INT_PTR>(mode.control_id)), instance, nullptr);
    button_y += kButtonStep;
  }

  ShowWindow(window, SW_SHOWDEFAULT);
  UpdateWindow(window);

  MSG message{};
  for (;;) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) {
      break;
    }
    if (got == -1) {
      // The loop cannot go on; nothing was chosen.
      return ModeId::none;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return mode_for_number(static_cast<long long>(message.wParam));
}

std::vector<fs::path> pick_files(const std::string& title, const std::string& filter_label,
                                 const std::string& filter_pattern, const std::string& default_extension) {
  const std::wstring wide_title = widen_ascii(title);
  const std::wstring filter = open_file_filter(filter_label, filter_pattern);
  const std::wstring extension = open_file_default_extension(default_extension);
  std::vector<wchar_t> buffer(kOpenFileBufferChars, L'\0');

  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = nullptr;
  dialog.lpstrFilter = filter.c_str();
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = buffer.data();
  dialog.nMaxFile = static_cast<DWORD>(buffer.size());
  dialog.lpstrInitialDir = nullptr;
  dialog.lpstrTitle = wide_title.c_str();
  dialog.lpstrDefExt = extension.empty() ? nullptr : extension.c_str();
  dialog.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_ALLOWMULTISELECT;

  if (!GetOpenFileNameW(&dialog)) {
    return {};  // cancelled, or the dialog failed
  }
  return split_multi_select(std::wstring_view(buffer.data(), buffer.size()));
}

std::vector<fs::path> pick_folders(const std::string& title, bool allow_multiple) {
  // Declared first so that it goes last, after every interface is released.
  const ComApartment apartment;
  std::vector<fs::path> folders;

  ComRef<IFileOpenDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                              dialog.receive_void()))) {
    return folders;
  }
  FILEOPENDIALOGOPTIONS options = 0;
  if (SUCCEEDED(dialog->GetOptions(&options))) {
    options |= FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM;
    if (allow_multiple) {
      options |= FOS_ALLOWMULTISELECT;
    }
    dialog->SetOptions(options);
  }
  const std::wstring wide_title = widen_ascii(title);
  dialog->SetTitle(wide_title.c_str());
  if (FAILED(dialog->Show(nullptr))) {
    return folders;  // cancelled, or the dialog failed
  }

  ComRef<IShellItemArray> items;
  if (FAILED(dialog->GetResults(items.receive()))) {
    return folders;
  }
  DWORD count = 0;
  if (FAILED(items->GetCount(&count))) {
    count = 0;
  }
  for (DWORD index = 0; index < count; ++index) {
    ComRef<IShellItem> item;
    if (FAILED(items->GetItemAt(index, item.receive()))) {
      continue;
    }
    CoTaskText path;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, path.receive()))) {
      continue;
    }
    folders.emplace_back(std::wstring(path.get()));
  }
  return folders;
}

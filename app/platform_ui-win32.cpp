// The chooser and the pickers on Windows: a small top-level window with one
// button per mode and its own message loop, the common open-file dialog for
// files, and the shell's common item dialog (through COM) for folders. All
// of them are modal on the main thread; a closed window or a cancelled or
// failed dialog is "no choice".

#include "app/platform_ui.h"

#include <algorithm>
#include <cstddef>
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

// The chooser's layout, in multiples of the height of a line of its font,
// so that it grows with the font: the margin around the controls, the gap
// between the prompt and the buttons and between two buttons, the room on
// each side of a button's label, and a button's height.
constexpr int kMarginEighths = 12;
constexpr int kGapEighths = 6;
constexpr int kButtonPaddingEighths = 8;
constexpr int kButtonHeightEighths = 14;

int eighths_of(int line_height, int eighths) { return (line_height * eighths + 7) / 8; }

// The system's sizes and fonts of window captions, menus and message boxes;
// false when the system does not give them.
bool nonclient_metrics(NONCLIENTMETRICSW& metrics) {
  metrics = NONCLIENTMETRICSW{};
  metrics.cbSize = sizeof metrics;
  return SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0) != FALSE;
}

// The font of the chooser's controls: the one the system uses for message
// boxes and dialogs (the default font of a control is the old bitmap system
// font). Null when the system does not give it; the controls then keep
// their default font, which is also the one a device context starts with,
// so the measurements still match what is drawn.
HFONT create_message_font() {
  NONCLIENTMETRICSW metrics;
  return nonclient_metrics(metrics) ? CreateFontIndirectW(&metrics.lfMessageFont) : nullptr;
}

// Where the chooser's controls go, in its client area, and the size of the
// client area.
struct ChooserLayout {
  int client_width = 0;
  int client_height = 0;
  int prompt_x = 0;
  int prompt_y = 0;
  int prompt_width = 0;
  int prompt_height = 0;
  int button_x = 0;
  int first_button_y = 0;
  int button_step = 0;
  int button_width = 0;
  int button_height = 0;
};

// Widths of texts and the height of a line in one font, measured on the
// screen's device context.
class TextMeasure {
 public:
  explicit TextMeasure(HFONT font) : dc_(GetDC(nullptr)) {
    if (dc_ != nullptr && font != nullptr) {
      previous_font_ = SelectObject(dc_, font);
    }
  }
  ~TextMeasure() {
    if (dc_ != nullptr) {
      if (previous_font_ != nullptr) {
        SelectObject(dc_, previous_font_);
      }
      ReleaseDC(nullptr, dc_);
    }
  }
  TextMeasure(const TextMeasure&) = delete;
  TextMeasure& operator=(const TextMeasure&) = delete;

  int width(const std::wstring& text) const {
    SIZE size{};
    if (dc_ == nullptr || !GetTextExtentPoint32W(dc_, text.c_str(), static_cast<int>(text.size()), &size)) {
      return 0;
    }
    return size.cx;
  }

  // 16 pixels when the font cannot be measured, so that the layout stays
  // usable.
  int line_height() const {
    TEXTMETRICW metrics{};
    if (dc_ == nullptr || !GetTextMetricsW(dc_, &metrics) || metrics.tmHeight < 1) {
      return 16;
    }
    return metrics.tmHeight;
  }

 private:
  HDC dc_;
  HGDIOBJ previous_font_ = nullptr;
};

// The prompt on top, then the buttons one below the other, all of the width
// of the widest label plus padding, centred in the window. The window is
// also wide enough for its title in the caption next to the caption's icon
// and buttons.
ChooserLayout chooser_layout(HFONT font, const std::wstring& prompt, const std::vector<std::wstring>& labels,
                             int title_width) {
  const TextMeasure measure(font);
  const int line = measure.line_height();
  const int margin = eighths_of(line, kMarginEighths);
  const int gap = eighths_of(line, kGapEighths);

  int widest_label = 0;
  for (const std::wstring& label : labels) {
    widest_label = std::max(widest_label, measure.width(label));
  }

  ChooserLayout layout;
  layout.button_width = widest_label + 2 * eighths_of(line, kButtonPaddingEighths);
  layout.button_height = eighths_of(line, kButtonHeightEighths);
  layout.button_step = layout.button_height + gap;
  layout.prompt_height = line;
  const int content_width = std::max(layout.button_width, measure.width(prompt));
  layout.client_width = std::max(content_width + 2 * margin, title_width);

  layout.prompt_x = margin;
  layout.prompt_y = margin;
  layout.prompt_width = layout.client_width - 2 * margin;
  layout.button_x = (layout.client_width - layout.button_width) / 2;
  layout.first_button_y = layout.prompt_y + layout.prompt_height + gap;
  const int button_count = static_cast<int>(labels.size());
  layout.client_height =
      layout.first_button_y + button_count * layout.button_height + std::max(button_count - 1, 0) * gap + margin;
  return layout;
}

// Width of the caption that shows `title` whole: the title in the caption
// font, the window's small icon before it, and the three caption buttons
// (minimise, the disabled maximise, close) after it, with some room
// between.
int caption_width(const std::wstring& title) {
  NONCLIENTMETRICSW metrics;
  if (!nonclient_metrics(metrics)) {
    return 0;
  }
  const HFONT caption_font = CreateFontIndirectW(&metrics.lfCaptionFont);
  if (caption_font == nullptr) {
    return 0;
  }
  int width = 0;
  {
    const TextMeasure measure(caption_font);
    width =
        measure.width(title) + GetSystemMetrics(SM_CXSMICON) + 3 * metrics.iCaptionWidth + 2 * measure.line_height();
  }
  DeleteObject(caption_font);
  return width;
}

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
    case WM_NCDESTROY: {
      // The last message of the window, after its controls are gone: the
      // font they used goes with it.
      const auto font = reinterpret_cast<HFONT>(GetWindowLongPtrW(window, GWLP_USERDATA));
      if (font != nullptr) {
        DeleteObject(font);
      }
      return DefWindowProcW(window, message, wparam, lparam);
    }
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

// Registers the chooser's window class. A class left registered by an
// earlier call in this process makes this fail, and the window is still
// made from it.
void register_chooser_class(HINSTANCE instance) {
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
  RegisterClassW(&window_class);
}

}  // namespace

ModeId choose_operation() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);

  register_chooser_class(instance);

  const std::wstring title = widen_ascii(kChooserTitle);
  const std::wstring prompt = widen_ascii(kChooserPrompt);
  const std::vector<const ModeEntry*> modes = chooser_modes();
  std::vector<std::wstring> labels;
  for (const ModeEntry* mode : modes) {
    labels.push_back(widen_ascii(mode->label));
  }
  const HFONT font = create_message_font();
  const ChooserLayout layout = chooser_layout(font, prompt, labels, caption_width(title));

  // The outer size of the window around that client area.
  constexpr DWORD kStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  RECT frame{0, 0, layout.client_width, layout.client_height};
  AdjustWindowRectEx(&frame, kStyle, FALSE, 0);

  const HWND window =
      CreateWindowExW(0, kWindowClassName, title.c_str(), kStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                      frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) {
    if (font != nullptr) {
      DeleteObject(font);
    }
    // Without a window nothing can be asked; the tool goes on with the
    // first mode, create, whose pickers then ask for everything.
    return ModeId::create;
  }
  // From here on the window owns the font and deletes it when it goes.
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(font));

  const auto use_font = [font](HWND control) {
    if (control != nullptr && font != nullptr) {
      SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    }
  };
  use_font(CreateWindowExW(0, L"STATIC", prompt.c_str(), WS_CHILD | WS_VISIBLE | SS_CENTER, layout.prompt_x,
                           layout.prompt_y, layout.prompt_width, layout.prompt_height, window, nullptr, instance,
                           nullptr));
  int button_y = layout.first_button_y;
  for (std::size_t index = 0; index < labels.size(); ++index) {
    use_font(CreateWindowExW(0, L"BUTTON", labels[index].c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
                             layout.button_x, button_y, layout.button_width, layout.button_height, window,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(modes[index]->control_id)), instance,
                             nullptr));
    button_y += layout.button_step;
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

bool pickers_can_ask() { return true; }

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

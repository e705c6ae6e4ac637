// Forms and the application object that owns the message loop.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/vcl/controls.h"

namespace vcl {

enum class TFormBorderStyle { bsSizeable, bsSingle };
enum class TBorderIcon { biSystemMenu, biMinimize, biMaximize };
using TBorderIcons = std::set<TBorderIcon>;

struct NativeForm;

// Asked before a form closes (its Close, or the title bar's close box):
// setting CanClose to false keeps it open.
using TCloseQueryEvent = std::function<void(TObject* Sender, bool& CanClose)>;

// A top-level window.  Left and Top place the whole window on the screen; the
// client size is the area inside the border and title bar.
class TForm : public TObject {
public:
    TForm();
    ~TForm() override;
    TForm(const TForm&) = delete;
    TForm& operator=(const TForm&) = delete;

    void SetCaption(const AnsiString& caption);
    const AnsiString& Caption() const { return caption_; }
    void SetLeft(int left);
    void SetTop(int top);
    int Left() const { return left_; }
    int Top() const { return top_; }
    void SetClientWidth(int width);
    void SetClientHeight(int height);
    int ClientWidth() const { return client_width_; }
    int ClientHeight() const { return client_height_; }
    // bsSingle: a thin border the user cannot drag to resize.
    void SetBorderStyle(TFormBorderStyle style);
    // Which boxes the title bar carries; the close box comes with biSystemMenu.
    void SetBorderIcons(const TBorderIcons& icons);
    void SetColor(TColor color);
    void SetFont(const TFont& font);
    const TFont& Font() const { return font_; }

    // Closes the window, unless OnCloseQuery says no.  For the main window
    // this is a request to end the program, which takes effect when the
    // message loop next runs; the window stays on the screen until then.  The
    // title bar's close box does the same.
    void Close();
    // Shows the window at Left and Top, moved only as far as it takes to lie
    // inside the screen's available area (a small or scaled screen).
    void Show();
    bool Visible() const;

    TNotifyEvent OnCreate;  // once the form and its controls are made
    TNotifyEvent OnShow;    // each time the window is about to be shown
    TCloseQueryEvent OnCloseQuery;

    NativeForm& Native() const { return *native_; }

private:
    friend class TComponent;
    friend class TApplication;
    void AddComponent(TComponent* component);
    void ApplyBounds();
    void ApplyWindowFlags();
    bool CloseAllowed();  // asks OnCloseQuery
    void PlaceInsideWorkArea();  // Windows: the window inside its monitor's work area
    friend class TButton;
    void ApplyTabOrder();  // chains the buttons by their TabOrder

    std::unique_ptr<NativeForm> native_;
    std::vector<std::unique_ptr<TComponent>> components_;
    AnsiString caption_;
    int left_ = 0, top_ = 0, client_width_ = 0, client_height_ = 0;
    TFormBorderStyle border_style_ = TFormBorderStyle::bsSizeable;
    TBorderIcons border_icons_ = {TBorderIcon::biSystemMenu, TBorderIcon::biMinimize, TBorderIcon::biMaximize};
    TFont font_;
};

class TApplication : public TObject {
public:
    // Starts the toolkit.  Call once before any form is made; later calls do nothing.
    void Initialize();

    // Makes a form of class F and stores it in `reference` before the form's
    // OnCreate runs.  The first form made is the main window.
    template <class F>
    void CreateForm(F*& reference) {
        static_assert(std::is_base_of_v<TForm, F>);
        auto form = std::make_unique<F>();
        reference = form.get();
        Adopt(std::move(form), [&reference] { reference = nullptr; });
    }

    // Shows the main window and handles events until the program is asked to
    // end (the main window's Close, or Terminate).
    void Run();
    // Handles every pending event (paints, timers, clicks) and returns.
    void ProcessMessages();
    // Asks the message loop to end.
    void Terminate();
    bool Terminated() const { return terminated_; }
    // Shows the exception in the standard exception box (and on standard error).
    void ShowException(const Exception* exception);
    // Shows a failure's words in the same standard box, titled with the
    // program's Title, and returns once the user has closed it.
    void ShowError(const AnsiString& text);
    // The program's name as its boxes are titled: its file's name without
    // folder and extension ("quorbel-installer").
    std::string Title() const;
    // Calls an event handler; an exception that escapes it is shown and the
    // message loop goes on.
    void Dispatch(const TNotifyEvent& handler, TObject* sender);
    // The full path of the running program.
    std::string ExeName() const;
    // Whether windows can be shown at all: on Linux a display the toolkit can
    // reach (an X server or a Wayland compositor, or the toolkit's offscreen
    // platform); Windows always has one.  Asked before Initialize, which
    // cannot start without one.
    static bool DisplayAvailable();
    TForm* MainForm() const { return main_form_; }

    // Destroys every form (the variables given to CreateForm become null) and
    // forgets an earlier request to end, so a process can make a new main
    // window (tests do).
    void DestroyForms();
    // Destroys every form and stops the toolkit; the program's last step.
    void Finalize();

private:
    void Adopt(std::unique_ptr<TForm> form, std::function<void()> forget_reference);

    struct OwnedForm {
        std::unique_ptr<TForm> form;
        std::function<void()> forget_reference;
    };
    std::vector<OwnedForm> forms_;
    TForm* main_form_ = nullptr;
    bool terminated_ = false;
};

// The program's one application object.
extern TApplication* Application;

}  // namespace vcl

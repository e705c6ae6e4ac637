#include "installer/window/Unit1.h"

#include <cstdio>

#include "installer/install_sequence.h"
#include "installer/install_steps.h"
#include "installer/window/resources/ipod_picture.h"

using namespace vcl;

TForm1* Form1 = nullptr;
std::string DriveNumber;
int InstallDone = 0;

namespace {

// The window's texts.  The Japanese ones are held in code page 932
// (Shift-JIS), the character set of the window's fonts.
const char kCaption[] = "Quorbel Installer for 5.5G";
const char kNowInstalling[] = "Now Installing";
const char kNextCaption[] = "&Next >";
const char kCancelCaption[] = "&Cancel";
const char kNotFound[] = "iPod is not found";
const char kOkCaption[] = "OK";
const char kCompleted[] = "The installation completed successfully";
const char kFinishCaption[] = "&Finish";
const char kFailed[] = "Failed In Installation";
const char kNowInstallingJapanese[] = "\x83\x43\x83\x93\x83\x58\x83\x67\x81\x5b\x83\x8b\x92\x86";
const char kCompletedJapanese[] = "\x83\x43\x83\x93\x83\x58\x83\x67\x81\x5b\x83\x8b\x8a\xae\x97\xb9";
const char kFinishCaptionJapanese[] = "\x8f\x49\x97\xb9(&F)";

// The face the window was designed with, in code page 932.  Where the machine
// lacks it the framework draws with its metric twin or the default sans face.
const char kGothicFace[] = "\x82\x6c\x82\x72 \x82\x6f\x83\x53\x83\x56\x83\x62\x83\x4e";

TFont DesignFont(int height) {
    TFont font;
    font.Charset = SHIFTJIS_CHARSET;
    font.Color = TColor::clWindowText;
    font.Height = height;
    font.Name = kGothicFace;
    return font;
}

}  // namespace

TForm1::TForm1() {
    LoadDesign();
    // The transfers keep this window alive through the framework's message
    // pump, and the root image is read from the end of this program's file.
    Session.services.process_messages = [] { Application->ProcessMessages(); };
    Session.services.exe_name = [] { return Application->ExeName(); };
}

TForm1::~TForm1() = default;

// The window as designed: places, sizes, captions, fonts, tab order and the
// state of every control at start.
void TForm1::LoadDesign() {
    SetFont(DesignFont(-12));
    SetCaption(kCaption);
    SetBorderStyle(TFormBorderStyle::bsSingle);
    SetBorderIcons({TBorderIcon::biSystemMenu});
    SetColor(TColor::clBtnFace);
    SetLeft(219);
    SetTop(249);
    SetClientWidth(500);
    SetClientHeight(98);
    OnCreate = [this](TObject* Sender) { FormCreate(Sender); };
    OnShow = [this](TObject* Sender) { FormShow(Sender); };

    Button1 = new TButton(this);
    Button1->SetBounds(240, 56, 89, 25);
    Button1->SetCaption(kNextCaption);
    Button1->SetTabOrder(0);
    Button1->SetVisible(false);
    Button1->OnClick = [this](TObject* Sender) { Button1Click(Sender); };

    Label1 = new TLabel(this);
    Label1->SetBounds(152, 16, 90, 16);
    Label1->SetFont(DesignFont(-16));
    Label1->SetCaption(kNowInstalling);

    Button2 = new TButton(this);
    Button2->SetBounds(240, 56, 89, 25);
    Button2->SetCaption(kCancelCaption);
    Button2->SetTabOrder(1);
    Button2->OnClick = [this](TObject* Sender) { Button2Click(Sender); };

    Timer1 = new TTimer(this);
    Timer1->SetEnabled(false);
    Timer1->SetInterval(500);
    Timer1->OnTimer = [this](TObject* Sender) { Timer1Timer(Sender); };

    Image1 = new TImage(this);
    Image1->SetBounds(16, 8, 65, 73);
    const payloads::EmbeddedBytes picture = installer::IpodPicture();
    Image1->LoadBitmap(picture.data, picture.size);
    Image1->SetTransparent(true);

    Timer2 = new TTimer(this);
    Timer2->SetEnabled(false);
    Timer2->SetInterval(1000);
    Timer2->OnTimer = [this](TObject* Sender) { Timer2Timer(Sender); };
}

void TForm1::FormCreate(TObject*) {
    int n = FindIpod(Session);
    DriveNumber = std::to_string(n);
    if (n >= 0) {
        // Without the temporary file set no step could run: the install is
        // refused before anything is written.
        if (!MakeTempFileNames(Session)) {
            StartRefused = true;
            ShowFailure();
        }
        return;
    }
    Label1->SetCaption(kNotFound);
    Button2->SetCaption(kOkCaption);
    // The label keeps the designed text; the reason, when discovery knows
    // one, goes to standard error before it.
    if (!IpodNotFoundReason(Session).empty())
        std::fprintf(stderr, "quorbel-installer: %s\n", IpodNotFoundReason(Session).c_str());
    std::fprintf(stderr, "%s\n", kNotFound);
    std::fflush(stderr);
}

void TForm1::FormShow(TObject*) {
    if (DriveNumber != "-1" && !StartRefused) {
        Timer2->SetEnabled(true);
        Timer1->SetEnabled(true);
    }
}

void TForm1::Timer1Timer(TObject*) { Label1->SetVisible(!Label1->Visible()); }

void TForm1::Timer2Timer(TObject* Sender) {
    Timer2->SetEnabled(false);
    // A Cancel handled in the same round of events as this timer has already
    // asked the program to end: the install must not start then.
    if (Application->Terminated()) return;
    Form1->Button1Click(Sender);
}

// The install sequence.  It runs inside Timer2's event; the long steps pump
// the window's messages, so the label blinks and clicks arrive meanwhile.
// The engine runs the steps, keeps the log and says how it ended; the window
// only shows it.
void TForm1::Button1Click(TObject*) {
    if (InstallDone == 1) {
        Close();
        return;
    }
    Button1->SetEnabled(false);
    Timer1->SetEnabled(true);
    Label1->SetCaption(UseJapanese ? kNowInstallingJapanese : kNowInstalling);
    SequenceRunning = true;
    installer::InstallObserver watcher;  // the window shows only the start and the end
    const installer::InstallResult result =
        installer::RunInstall(Session, {UseJapanese ? 1 : 0}, watcher);
    SequenceRunning = false;
    if (result.installed()) {
        ShowCompletion();
    } else {
        ShowFailure();
        ShowReason(result);
    }
}

// The completion: its texts, Finish in place of Cancel, the blinking stopped.
// Label1 is shown before Timer1 stops, so the text stays visible even if the
// last blink hid it.
void TForm1::ShowCompletion() {
    Label1->SetCaption(UseJapanese ? kCompletedJapanese : kCompleted);
    Button1->SetCaption(UseJapanese ? kFinishCaptionJapanese : kFinishCaption);
    Button1->SetVisible(true);
    Button2->SetVisible(false);
    Button2->SetEnabled(false);
    Button1->SetEnabled(true);
    Label1->SetVisible(true);
    Timer1->SetEnabled(false);
    InstallDone = 1;
    // For whoever started the program from a console or a script.
    std::printf("%s\n", kCompleted);
    std::fflush(stdout);
}

// The failed state: the steady failure text and OK, which closes the window.
// The step that failed has already said why on standard error.
void TForm1::ShowFailure() {
    DeleteTempFiles(Session);
    Label1->SetCaption(kFailed);
    Button1->SetVisible(false);
    Button2->SetCaption(kOkCaption);
    Button2->SetVisible(true);
    Button2->SetEnabled(true);
    Label1->SetVisible(true);
    Timer1->SetEnabled(false);
    std::fprintf(stderr, "%s\n", kFailed);
    std::fflush(stderr);
}

// Besides the steady failure text: why, and where the log is, in the
// framework's standard box, for a user who started the installer from the
// desktop's menu and sees no standard error.
void TForm1::ShowReason(const installer::InstallResult& result) {
    std::string text = "The installation failed: " + result.reason + ".";
    if (!result.log_path.empty()) text += "\n\nThe log of this install is " + result.log_path;
    Application->ShowError(text);
}

// Cancel before the install, OK when no iPod was found or the install failed.
// While the sequence runs the click is deferred: the running step and the ones
// after it still need their temporary files, so nothing is deleted here (the
// sequence deletes them itself), and the close takes effect once the sequence
// has returned; the window stays on the screen until then.
void TForm1::Button2Click(TObject*) {
    if (!SequenceRunning) DeleteTempFiles(Session);
    Close();
}

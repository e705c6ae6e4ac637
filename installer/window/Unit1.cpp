#include "installer/window/Unit1.h"

#include <algorithm>
#include <cstdio>

#include "installer/headless/check_mode.h"
#include "installer/install_ends.h"
#include "installer/install_log.h"
#include "installer/install_sequence.h"
#include "installer/install_steps.h"
#include "installer/payload_set.h"
#include "installer/window/resources/ipod_picture.h"

using namespace vcl;

TForm1* Form1 = nullptr;
std::string DriveNumber;
int InstallDone = 0;
std::string PayloadFolder;

namespace {

// The window's texts.  The Japanese ones are held in code page 932
// (Shift-JIS), the character set of the window's fonts.
const char kCaption[] = "Quorbel Installer for 5.5G";
const char kNowInstalling[] = "Now Installing";
const char kNextCaption[] = "&Next >";
const char kCancelCaption[] = "&Cancel";
const char kOkCaption[] = "OK";
const char kFinishCaption[] = "&Finish";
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

// The added lines show paths, whose backslashes a face of the Japanese
// character set draws as yen signs: they are drawn in the system's Latin face.
TFont AddedLinesFont() {
    TFont font;
    font.Charset = ANSI_CHARSET;
    font.Color = TColor::clWindowText;
    font.Height = -12;
    font.Name = "Tahoma";
    return font;
}

// The added lines' texts.
const char kDiskPrefix[] = "Disk: ";
const char kPayloadSetPrefix[] = "Payload set: ";
const char kCannotStop[] =
    "The install cannot be stopped now without leaving the iPod half-changed, so it goes on to its end; "
    "the window then shows how it ended and stays open until you close it.";
const char kNoIpodAdvice[] =
    "No disk here looks like an iPod: attach the iPod, put it in disk mode, and start the installer again.";

// The added lines sit below the design's controls, across the window.
constexpr int kAddedLeft = 16;
constexpr int kAddedWidth = 468;
constexpr int kDesignBottom = 90;  // below the picture and the buttons
constexpr int kGap = 6;

// Each step's share of the bar, in percent: the long transfers (the backup,
// the root image and its read-back, the final check's reads) take most.
int StepShare(installer::InstallStep step) {
    using installer::InstallStep;
    switch (step) {
        case InstallStep::MakeTempFileNames: return 0;
        case InstallStep::PrepareSectorZero: return 2;
        case InstallStep::FinishImageMove: return 1;
        case InstallStep::BackUpSystemArea: return 30;
        case InstallStep::WriteImageToDevice: return 1;
        case InstallStep::RunPatcher: return 6;
        case InstallStep::DeleteTempFiles: return 1;
        case InstallStep::WriteRootImage: return 40;
        case InstallStep::CheckInstall: return 19;
    }
    return 0;
}

// Moves the bar by the progress the headless mode prints: the steps done, and
// the share of the bytes of the step under way.  It stays below 100 until
// the final check has passed.
class ProgressWatcher : public installer::InstallObserver {
public:
    ProgressWatcher(TProgressBar* bar, std::optional<installer::InstallStep>& running)
        : bar_(bar), running_(running) {}

    void StepStarted(installer::InstallStep step) override {
        running_ = step;
        Show(step, 0, 1);
    }
    void StepProgress(installer::InstallStep step, uint64_t done, uint64_t total) override {
        if (total > 0) Show(step, std::min(done, total), total);
    }
    void StepEnded(installer::InstallStep step, bool succeeded) override {
        if (!succeeded) return;
        done_before_ += StepShare(step);
        if (step == installer::InstallStep::CheckInstall) {
            bar_->SetPosition(bar_->Max());
            return;
        }
        Show(step, 0, 1);
    }

private:
    void Show(installer::InstallStep step, uint64_t done, uint64_t total) {
        const bool under_way = done_before_ < 100;
        const int within = under_way ? static_cast<int>(static_cast<uint64_t>(StepShare(step)) * done / total) : 0;
        const int position = std::min(done_before_ + within, bar_->Max() - 1);
        if (position > bar_->Position()) bar_->SetPosition(position);
    }

    TProgressBar* bar_;
    std::optional<installer::InstallStep>& running_;
    int done_before_ = 0;
};

}  // namespace

TForm1::TForm1() {
    LoadDesign();
    LoadAdditions();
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
    Image1->SetAccessibleName("iPod");
}

// What the design lacks, below its controls: the disk's line, the bar and the
// second line, all empty until there is something to say.
void TForm1::LoadAdditions() {
    Label2 = new TLabel(this);
    Label2->SetFont(AddedLinesFont());
    Label2->SetBounds(kAddedLeft, kDesignBottom, kAddedWidth, 0);
    Label2->SetWordWrap(true);
    Label2->SetVisible(false);

    ProgressBar1 = new TProgressBar(this);
    ProgressBar1->SetBounds(kAddedLeft, kDesignBottom, kAddedWidth, 16);
    ProgressBar1->SetAccessibleName("Progress of the install");
    ProgressBar1->SetVisible(false);

    Label3 = new TLabel(this);
    Label3->SetFont(AddedLinesFont());
    Label3->SetBounds(kAddedLeft, kDesignBottom, kAddedWidth, 0);
    Label3->SetWordWrap(true);
    Label3->SetVisible(false);

    OnCloseQuery = [this](TObject* Sender, bool& CanClose) { FormCloseQuery(Sender, CanClose); };
    Arrange();
}

// The added lines one below the other, each only where it says something,
// and the window's height fitted to them.
void TForm1::Arrange() {
    int top = kDesignBottom;
    for (TControl* control : {static_cast<TControl*>(Label2), static_cast<TControl*>(ProgressBar1),
                              static_cast<TControl*>(Label3)}) {
        if (!control->Visible() || control->Height() == 0) continue;
        control->SetBounds(kAddedLeft, top, kAddedWidth, control->Height());
        top += control->Height() + kGap;
    }
    SetClientHeight(std::max(98, top + kGap));
}

void TForm1::ShowDetail(const std::string& text) {
    Label3->SetCaption(text);
    Label3->SetVisible(!text.empty());
    Arrange();
}

// The disk the install changes, named as the install names it on standard
// output before its first write.
void TForm1::ShowDisk() {
    if (!Session.drive) return;
    std::string caption = kDiskPrefix + installer::DiskIdentity(*Session.drive);
    if (Session.payload_set) caption += "\n" + std::string(kPayloadSetPrefix) + Session.payload_set->name;
    Label2->SetCaption(caption);
    Label2->SetVisible(true);
    Arrange();
}

void TForm1::FormCreate(TObject*) {
    // The set is read and checked before the iPod is looked for; a refused
    // set refuses the install, with nothing written.
    if (!PayloadFolder.empty()) {
        const installer::Outcome why = installer::LoadPayloadSet(PayloadFolder, Session.payload_set);
        if (!why.empty()) {
            installer::Report(Session, installer::InstallStep::PrepareSectorZero, why);
            DriveNumber = "-1";
            StartRefused = true;
            SetRefusal = why.words();
            ShowFailure();
            ShowDetail(InstallFailureReason(Session));
            return;
        }
    }
    int n = FindIpod(Session);
    DriveNumber = std::to_string(n);
    if (n >= 0) {
        ShowDisk();
        // Without the temporary file set no step could run: the install is
        // refused before anything is written.
        if (!MakeTempFileNames(Session)) {
            StartRefused = true;
            ShowFailure();
            ShowDetail(InstallFailureReason(Session));
        }
        return;
    }
    Label1->SetCaption(installer::NotFoundText());
    Button2->SetCaption(kOkCaption);
    // The label keeps the designed text; the reason is the second line, and
    // goes to standard error before the text.
    const std::string& reason = IpodNotFoundReason(Session);
    ShowDetail(reason.empty() ? std::string(kNoIpodAdvice) : reason);
    installer::SayNotFound(Session);
}

void TForm1::FormShow(TObject*) {
    if (DriveNumber != "-1" && !StartRefused) {
        Timer2->SetEnabled(true);
        Timer1->SetEnabled(true);
    }
    // The box with a refused set's reason comes over the shown window.
    if (!SetRefusal.empty()) Timer2->SetEnabled(true);
}

void TForm1::Timer1Timer(TObject*) { Label1->SetVisible(!Label1->Visible()); }

void TForm1::Timer2Timer(TObject* Sender) {
    Timer2->SetEnabled(false);
    if (!SetRefusal.empty()) {
        Application->ShowError("The installation failed: " + SetRefusal + ".");
        return;
    }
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
    ProgressBar1->SetPosition(0);
    ProgressBar1->SetVisible(true);
    Arrange();
    SequenceRunning = true;
    ProgressWatcher watcher(ProgressBar1, RunningStep);
    const installer::InstallResult result = installer::RunInstall(Session, {UseJapanese ? 1 : 0}, watcher);
    SequenceRunning = false;
    RunningStep.reset();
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
    Label1->SetCaption(UseJapanese ? kCompletedJapanese : installer::CompletedText());
    Button1->SetCaption(UseJapanese ? kFinishCaptionJapanese : kFinishCaption);
    Button1->SetVisible(true);
    Button2->SetVisible(false);
    Button2->SetEnabled(false);
    Button1->SetEnabled(true);
    Label1->SetVisible(true);
    Timer1->SetEnabled(false);
    InstallDone = 1;
    // What to keep: where the backup is and the one way back.
    std::string kept;
    if (!Session.backup_folder.empty())
        kept = "Backup of the iPod's system area: " + Session.backup_folder + "\n";
    ShowDetail(kept + "way back: " + installer::WayBackAfterInstall(Session));
    // For whoever started the program from a console or a script.
    installer::SayCompleted();
}

// The failed state: the steady failure text and OK, which closes the window.
// The step that failed has already said why on standard error.
void TForm1::ShowFailure() {
    DeleteTempFiles(Session);
    Label1->SetCaption(installer::FailedText());
    Button1->SetVisible(false);
    Button2->SetCaption(kOkCaption);
    Button2->SetVisible(true);
    Button2->SetEnabled(true);
    Label1->SetVisible(true);
    Timer1->SetEnabled(false);
    installer::SayFailed();
}

// Besides the steady failure text: why, naming the disk by its path, with the
// step (and the system's error number) in brackets behind the words, and
// where the log is; in the window's second line, which stays, and in the
// framework's standard box, for a user who started the installer from the
// desktop's menu and sees no standard error.
void TForm1::ShowReason(const installer::InstallResult& result) {
    std::string reason = result.reason;
    if (Session.drive) reason = "The install on " + Session.drive->name + " stopped: " + reason;
    if (result.failure) reason += " " + installer::FailureBrackets(*result.failure);
    if (!result.log_path.empty()) reason += "\nThe log of this install is " + result.log_path;
    ShowDetail(reason);
    std::string text = "The installation failed: " + result.reason + ".";
    if (result.failure) text += " " + installer::FailureBrackets(*result.failure);
    if (!result.log_path.empty()) text += "\n\nThe log of this install is " + result.log_path;
    Application->ShowError(text);
}

// Cancel before the install, OK when no iPod was found or the install failed.
// While the sequence runs nothing is deleted and nothing closes: the running
// step and the ones after it still need their temporary files, and an
// install cut short would leave the iPod half-changed.  The click is answered
// at once in the window instead.
void TForm1::Button2Click(TObject*) {
    if (SequenceRunning) {
        AnswerStopRequest();
        return;
    }
    DeleteTempFiles(Session);
    Close();
}

// The close box, and any other request to close: refused while the install
// runs, with the same answer as Cancel, so that the result is seen.
void TForm1::FormCloseQuery(TObject*, bool& CanClose) {
    if (!SequenceRunning) return;
    CanClose = false;
    AnswerStopRequest();
}

void TForm1::AnswerStopRequest() {
    if (Label3->Caption() == kCannotStop) return;
    ShowDetail(kCannotStop);
    std::fprintf(stderr, "quorbel-installer: %s\n", kCannotStop);
    std::fflush(stderr);
}

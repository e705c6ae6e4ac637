// The installer's one window: it looks for the iPod while it is made, starts
// the install one second after it is shown, runs the whole install inside
// Timer2's event while Label1 blinks, and ends with a completion text and a
// Finish button (or "Failed In Installation" and OK, with the reason in a
// message box).  Below the design's controls it adds what the person needs
// to see: the disk that will change (Label2), how far the install has come
// (ProgressBar1), and a second line (Label3) with why no iPod was found, why
// the install failed, where the backup is and how to undo the install, or why
// Cancel cannot stop a running install.
#pragma once

#include <optional>
#include <string>

#include "installer/build_config.h"  // UseJapanese, fixed at build time
#include "installer/install_sequence.h"
#include "installer/install_session.h"
#include "platform/vcl/comctrls.h"
#include "platform/vcl/extctrls.h"
#include "platform/vcl/forms.h"
#include "platform/vcl/stdctrls.h"

class TForm1 : public vcl::TForm {
public:  // the design's controls and handlers, in the design's order
    vcl::TButton* Button1;
    vcl::TLabel* Label1;
    vcl::TButton* Button2;
    vcl::TTimer* Timer1;
    vcl::TImage* Image1;
    vcl::TTimer* Timer2;
    void Button1Click(vcl::TObject* Sender);
    void FormCreate(vcl::TObject* Sender);
    void Timer1Timer(vcl::TObject* Sender);
    void Button2Click(vcl::TObject* Sender);
    void FormShow(vcl::TObject* Sender);
    void Timer2Timer(vcl::TObject* Sender);

    // Added to the design.
    vcl::TLabel* Label2;              // the disk: what the install will change, and the payload set given
    vcl::TProgressBar* ProgressBar1;  // the install's progress, 100 once the final check passed
    vcl::TLabel* Label3;              // the second line: reasons, the way back, the answer to Cancel
    void FormCloseQuery(vcl::TObject* Sender, bool& CanClose);

    TForm1();
    ~TForm1() override;

    // The install's state, which the window hands to every step.
    installer::InstallSession Session;
    // The step under way while the install runs, else empty.
    std::optional<installer::InstallStep> RunningStep;

private:
    void LoadDesign();
    void LoadAdditions();
    void ShowCompletion();
    void ShowFailure();
    void ShowReason(const installer::InstallResult& result);
    void ShowDisk();
    void ShowDetail(const std::string& text);
    void Arrange();
    void AnswerStopRequest();

    bool SequenceRunning = false;  // from Button1Click disabling Button1 until the sequence has ended
    bool StartRefused = false;     // the temporary file set could not be made, or the payload set was refused
    std::string SetRefusal;        // why the payload set was refused, for the box once the window shows
};

extern TForm1* Form1;
// Decimal text of the iPod's drive number, "-1" when none was found.
extern std::string DriveNumber;
// Once 1, Button1 closes the window instead of installing.
extern int InstallDone;
// The payload set to install instead of the carried payloads, as the command
// line gave it; empty for the carried ones.  Set before the window is made.
extern std::string PayloadFolder;

// The installer's one window: it looks for the iPod while it is made, starts
// the install one second after it is shown, runs the whole install inside
// Timer2's event while Label1 blinks, and ends with a completion text and a
// Finish button (or "Failed In Installation" and OK, with the reason in a
// message box).
#pragma once

#include <string>

#include "installer/build_config.h"  // UseJapanese, fixed at build time
#include "installer/install_sequence.h"
#include "installer/install_session.h"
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

    TForm1();
    ~TForm1() override;

    // The install's state, which the window hands to every step.
    installer::InstallSession Session;
    // The payload set's folder name, under the status text; made only when a
    // set is given.
    vcl::TLabel* PayloadLabel = nullptr;

private:
    void LoadDesign();
    void ShowCompletion();
    void ShowFailure();
    void ShowReason(const installer::InstallResult& result);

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

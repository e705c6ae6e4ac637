// Program entry: make the window and run the message loop inside one guard.
// Whatever escapes is shown; the exit code is 0 in every case.
#include "installer/window/Unit1.h"
#include "installer/install_steps.h"
#include "platform/disk_service.h"

using namespace vcl;

int main() {
    try {
        Application->Initialize();
        // Run as an ordinary user, the disks are asked of the system's disk
        // service, which lets the system's policy decide (on a desktop, by
        // asking for the administrator's password).  As root it is not needed.
        platform::use_disk_service(platform::system_disk_service());
        Application->CreateForm(Form1);
        Application->Run();
    } catch (Exception& exception) {
        Application->ShowException(&exception);
    } catch (...) {
        try {
            throw Exception("");
        } catch (Exception& exception) {
            Application->ShowException(&exception);
        }
    }
    // A window closed through its close box before the install leaves the
    // temporary file set behind; nothing of this run needs it any more.
    if (Form1) DeleteTempFiles(Form1->Session);
    Application->Finalize();
    return 0;
}

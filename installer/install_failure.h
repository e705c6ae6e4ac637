// A failed install as a value: which step failed, what kind of failure it
// was, the system's error, what failed in words, and what the iPod holds now.
// DescribeFailure turns it into words once, for the window, the headless mode
// and the log alike; nothing decides anything by reading those words.
#pragma once

#include <cstdint>
#include <string>

namespace installer {

// The steps of an install, in their order.  MakeTempFileNames comes before
// the install sequence (the front end makes the names before it runs the
// sequence); the sequence itself runs the other eight.
enum class InstallStep {
    MakeTempFileNames,
    PrepareSectorZero,
    FinishImageMove,
    BackUpSystemArea,
    WriteImageToDevice,
    RunPatcher,
    DeleteTempFiles,
    WriteRootImage,
    CheckInstall,
};

// "PrepareSectorZero", ...: the step's name as the log and the marks give it.
const char* StepName(InstallStep step);

enum class FailureKind {
    refused,        // a check said no: the disk, the payloads or the temporary folder do not allow the install
    system_call,    // a call to the system failed (system_error says which error)
    patching_tool,  // the patching tool failed, or ended without adding the boot loader
    read_back,      // the disk gave back other bytes than were written
};

// What the iPod holds, as far as the install knows.
struct IpodState {
    enum class SectorZero {
        old_table,   // as it was before the install
        new_table,   // the new partition table, with the Linux partition
        neither,     // read back after a failed write: neither the old nor the new table
        unreadable,  // could not be read back after a failed write, and may be damaged
    };
    enum class Loader {
        not_added,    // the patching tool has not (successfully) run
        added,        // entry 0 of the firmware directory shows the boot loader
        missing,      // read back after the tool ran: no boot loader in entry 0
        unreadable,   // the firmware directory could not be read back after the tool ran
    };
    enum class LinuxPartition {
        untouched,    // not written by this install
        partial,      // root_image_bytes of the root image were written to it
        unconfirmed,  // written whole, but the disk did not confirm it (its flush failed)
        written,      // written whole and flushed; the final check reads it back
        root_image,   // holds the root image, read back and compared by the final check
    };

    SectorZero sector_zero = SectorZero::old_table;
    // Whether sector zero was read back after its write failed (the state
    // above is then what the disk showed).
    bool sector_zero_read_back = false;
    Loader loader = Loader::not_added;
    // Whether entry 0 was read back after the patching tool ran and failed.
    bool loader_read_back = false;
    LinuxPartition linux_partition = LinuxPartition::untouched;
    uint64_t root_image_bytes = 0;
    // Why a read-back could not be made, in words.
    std::string read_back_problem;
    // The music partition's own start and length in sectors, to name when
    // sector zero is in doubt.
    uint64_t data_first_sector = 0;
    uint64_t data_sectors = 0;

    // Nothing of the iPod was changed by this install.
    bool NothingWritten() const;
};

struct InstallFailure {
    InstallStep step = InstallStep::PrepareSectorZero;
    FailureKind kind = FailureKind::refused;
    int system_error = 0;  // the system's error number when kind is system_call, else 0
    std::string detail;    // what failed, in words, with the system's words for its error
    IpodState ipod;
};

// The failure in words: what failed, then what the iPod holds and what to do.
std::string DescribeFailure(const InstallFailure& failure);

// The kind of the failure in words, for the log and the console:
// "refused by a check", "a call to the system failed (error 5)", ...
std::string FailureKindWords(const InstallFailure& failure);

}  // namespace installer

/*
 * Turns an InstallFailure into the words the user and the log see. DescribeFailure puts the
 * failure's own detail in front of state_words, which chooses by the failed step and the read-back
 * flags whether to speak of sector zero, the loader or the Linux partition. Nothing here touches
 * the disk: the words are as true as the IpodState that the install filled in before it failed.
 */
#include "installer/install_failure.h"

#include "installer/engine_internal.h"

namespace installer {
namespace {

using SectorZero = IpodState::SectorZero;
using Loader = IpodState::Loader;
using LinuxPartition = IpodState::LinuxPartition;

// What earlier steps of this install put on the iPod; empty when nothing.
std::string written_before(const IpodState& ipod) {
    // The loader is tested first because it is the later write and its text names the table too. A
    // loader state that was read back is left out, as loader_words reports it and the message
    // would otherwise say it twice.
    if (ipod.loader == Loader::added && !ipod.loader_read_back)
        return "the iPod's new partition table (sector zero, with the Linux partition) and the boot loader were "
               "written";
    if (ipod.sector_zero == SectorZero::new_table)
        return "the iPod's new partition table (sector zero, with the Linux partition) was written";
    return {};
}

std::string joined(const std::string& before, const std::string& state) {
    return before.empty() ? state : before + "; " + state;
}

// Starts with "; " because callers append it to a finished clause. The two numbers come straight
// from the state, where they default to 0, so they must be filled in before a write of sector zero
// can fail.
std::string music_untouched(const IpodState& ipod) {
    return "; the music (data) partition itself was not touched: it begins at sector " +
           WithCommas(ipod.data_first_sector) + " and is " + WithCommas(ipod.data_sectors) + " sectors long";
}

// After a failed write of sector zero, read back through the same handle.
std::string sector_zero_words(const IpodState& ipod) {
    const std::string keep_numbers = "; keep these two numbers and run the installer again";
    // Only old_table promises that nothing was written. In the neither and unreadable cases the
    // table may no longer say where the music partition lies, so the message gives its start and
    // length for the user to keep.
    switch (ipod.sector_zero) {
        case SectorZero::old_table:
            return "its sector zero is unchanged, so nothing was written: run the installer again";
        case SectorZero::new_table:
            return AfterWrites("its sector zero holds the new partition table all the same" + music_untouched(ipod));
        case SectorZero::neither:
            return "its sector zero holds neither the old nor the new partition table" + music_untouched(ipod) +
                   keep_numbers;
        case SectorZero::unreadable:
            break;
    }
    return "its sector zero could not be read back (" + ipod.read_back_problem + ") and may be damaged" +
           music_untouched(ipod) + keep_numbers;
}

// After the patching tool ran and failed: entry 0 read back.
std::string loader_words(const IpodState& ipod) {
    // Both read-back results have their own sentence; the remaining states share the last one,
    // which quotes why the directory could not be read.
    switch (ipod.loader) {
        case Loader::added: return "the firmware directory read back shows the boot loader in image 0";
        case Loader::missing: return "the firmware directory read back shows no boot loader in image 0";
        case Loader::unreadable:
        case Loader::not_added: break;
    }
    return "the firmware directory could not be read back (" + ipod.read_back_problem + ")";
}

std::string linux_partition_words(const IpodState& ipod) {
    switch (ipod.linux_partition) {
        case LinuxPartition::partial:
            return "the Linux partition is incomplete (" + WithCommas(ipod.root_image_bytes) +
                   " bytes of the root image were written to it)";
        case LinuxPartition::unconfirmed:
            return "the Linux partition may be incomplete (the root image was written but not confirmed by the disk)";
        case LinuxPartition::untouched:
        case LinuxPartition::written:
        case LinuxPartition::root_image: break;
    }
    return "the Linux partition was not written";
}

// What the iPod holds now and what to do about it.
std::string state_words(const InstallFailure& failure) {
    const IpodState& ipod = failure.ipod;
    const std::string before = written_before(ipod);
    // The step alone does not decide: without a read-back there is no observed state to describe,
    // and the failure goes on to the last line, which speaks only of earlier writes.
    if (failure.step == InstallStep::WriteImageToDevice && ipod.sector_zero_read_back) return sector_zero_words(ipod);
    // For example, with the new table written and the loader missing, this gives the table
    // sentence, then that no boot loader shows in image 0, then that the Linux partition was not
    // written.
    if (failure.step == InstallStep::RunPatcher && ipod.loader_read_back)
        return AfterWrites(joined(before, loader_words(ipod)) + "; the Linux partition was not written");
    if (failure.step == InstallStep::WriteRootImage) {
        // The root image step can fail before its first byte. With no earlier writes either, the
        // text must not go through AfterWrites.
        if (ipod.linux_partition == LinuxPartition::untouched && before.empty()) return "nothing was written";
        return AfterWrites(joined(before, linux_partition_words(ipod)));
    }
    return before.empty() ? "nothing was written" : AfterWrites(before);
}

}  // namespace

// All three parts must be in their starting state. An unreadable sector zero or a missing loader
// counts as a change, because a write was tried and its effect is in doubt or incomplete.
bool IpodState::NothingWritten() const {
    return sector_zero == SectorZero::old_table && loader == Loader::not_added &&
           linux_partition == LinuxPartition::untouched;
}

const char* StepName(InstallStep step) {
    switch (step) {
        case InstallStep::MakeTempFileNames: return "MakeTempFileNames";
        case InstallStep::PrepareSectorZero: return "PrepareSectorZero";
        case InstallStep::BackUpSystemArea: return "BackUpSystemArea";
        case InstallStep::WriteImageToDevice: return "WriteImageToDevice";
        case InstallStep::RunPatcher: return "RunPatcher";
        case InstallStep::DeleteTempFiles: return "DeleteTempFiles";
        case InstallStep::WriteRootImage: return "WriteRootImage";
        case InstallStep::FinishImageMove: return "FinishImageMove";
        case InstallStep::CheckInstall: return "CheckInstall";
    }
    // Each step has its case above, so only a value outside the enum gets here.
    return "?";
}

std::string FailureKindWords(const InstallFailure& failure) {
    switch (failure.kind) {
        case FailureKind::refused: return "refused by a check";
        case FailureKind::system_call:
            return "a call to the system failed (error " + std::to_string(failure.system_error) + ")";
        case FailureKind::patching_tool: return "the patching tool failed";
        case FailureKind::read_back: return "the disk gave back other bytes than were written";
    }
    return "?";
}

// The detail must not end in a full stop, since "; " and the iPod's state follow it directly.
std::string DescribeFailure(const InstallFailure& failure) {
    return failure.detail + "; " + state_words(failure);
}

}  // namespace installer

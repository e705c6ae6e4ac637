// The steps of one install.  Discovery and the temporary files are called by
// the front ends (the window, the headless mode) before the install; the
// install sequence (install_sequence.h) calls the rest in their order.  Each
// step lives in its own file (discovery, payload store, sector zero, system
// area backup, raw transfers, patcher launch, install state) and works on the
// install session its caller hands it.
//
// The steps that touch the iPod take the drive FindIpod resolved (its name is
// the device path messages give).  Results: 1 for success, 0 for failure.  A failing step has already said why
// on standard error; the session keeps the failure as a value
// (session.failure) and InstallFailureReason() gives the same words.
#pragma once

#include <string>

#include "installer/install_session.h"

// Device discovery: the lowest drive index 0..26 whose first sector carries
// "iPod" at byte 71, or -1.  The drive found is kept, resolved, in
// session.drive.
int FindIpod(installer::InstallSession& session);
// Why the last FindIpod found no iPod, when it can say more: an iPod
// formatted for the Mac, or disks that this user may not open.  Else empty.
const std::string& IpodNotFoundReason(const installer::InstallSession& session);

// Temporary files, all inside one private folder made for this run.
int MakeTempFileNames(installer::InstallSession& session);
int ExtractPayload(installer::InstallSession& session, int kind);
void DeleteTempFiles(installer::InstallSession& session);

// Sector zero: the template with the iPod's own data-partition entry spliced
// in, after every check that can refuse has passed.
int PrepareSectorZero(installer::InstallSession& session, const installer::IpodDrive& ipod);

// The backup of the iPod's system area (every byte in front of its data
// partition), made and checked before the first write, after the disk is
// found to be still the one whose sector zero was prepared.
int BackUpSystemArea(installer::InstallSession& session, const installer::IpodDrive& ipod);

// Raw transfers.  WriteImageToDevice writes the prepared sector zero, and
// only once this install's backup is made.  WriteRootImage streams the root
// image into the Linux partition and has the disk keep it (one flush); the
// final check reads it back.
long long GetFileLength(const std::string& path);
int BackupSectorZero(installer::InstallSession& session, const installer::IpodDrive& ipod);
int WriteImageToDevice(installer::InstallSession& session, const installer::IpodDrive& ipod);
int WriteRootImage(installer::InstallSession& session, int kind, const installer::IpodDrive& ipod);

// Runs the patching tool on the drive and waits for it with the window alive.
int RunPatcher(installer::InstallSession& session, const installer::IpodDrive& ipod);

// Before sector zero changes: an image move an earlier run left unfinished
// (its record in partition 0's last sector as sector zero is now) is
// finished by the patching tool ("--finish-move"), and the checks of
// PrepareSectorZero are made again; one it cannot finish is refused with
// nothing written by the installer.
int FinishImageMove(installer::InstallSession& session, const installer::IpodDrive& ipod);

// The last step: the iPod read back and compared with what the install
// wrote (sector zero, the boot loader in entry 0, the root image in the Linux
// partition) and with the backup (every firmware image).  It is the one
// read-back of each of them, made after the install's last write.  Any
// difference is a failure that names it.
int CheckInstall(installer::InstallSession& session, int kind, const installer::IpodDrive& ipod);

// Why the last step failed, in words for the user.
const std::string& InstallFailureReason(const installer::InstallSession& session);

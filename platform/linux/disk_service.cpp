// The disk service in place for this run, and its last refusal.
#include "platform/disk_service.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/linux/raw_disk_claim.h"

namespace platform {
namespace {

std::shared_ptr<DiskService>& service_in_place() {
    static std::shared_ptr<DiskService> service;
    return service;
}

std::string& last_problem() {
    static std::string problem;
    return problem;
}

}  // namespace

void use_disk_service(std::shared_ptr<DiskService> service) { service_in_place() = std::move(service); }

std::shared_ptr<DiskService> disk_service() { return service_in_place(); }

#ifdef _WIN32
// Windows has no such service here: an administrator runs the installer.
bool needs_disk_service(const DriveLocation&) { return false; }
bool opened_through_disk_service(DiskHandle) { return false; }
std::shared_ptr<DiskService> system_disk_service() { return nullptr; }
#else
bool needs_disk_service(const DriveLocation& drive) {
    struct stat st {};
    if (!service_in_place() || drive.descriptor >= 0 || ::stat(drive.path.c_str(), &st) != 0 ||
        !S_ISBLK(st.st_mode))
        return false;
    return ::faccessat(AT_FDCWD, drive.path.c_str(), R_OK | W_OK, AT_EACCESS) != 0;
}
#endif

const std::string& disk_service_problem() { return last_problem(); }

void note_disk_service_problem(const std::string& problem) { last_problem() = problem; }

}  // namespace platform

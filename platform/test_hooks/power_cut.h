// The power-cut model of the fault plan (fault_plan.h, the cut and tear
// kinds): a write made through a handle opened for deferred writing sits in
// the device's volatile cache until a flush, so a cut of the power may lose
// it.  The disks' wrapper (fault_injecting_disk.cpp) writes through at once
// and remembers, for every such write since the last flush, how to put back
// the bytes it replaced; a cut puts them back (all, or only the later half),
// newest first.
//
// Only a process whose plan holds a cut or tear entry for its depth keeps
// that record.
#pragma once

#include <functional>

namespace platform::detail {

// Whether this process's plan can cut the power, so that writes must be
// noted (fault_plan.cpp).
bool power_cut_armed();

// The record of deferred writes (fault_injecting_disk.cpp).
// A deferred write is about to be made; `undo` puts back what it replaces.
void note_unflushed_write(std::function<void()> undo);
// The device confirmed a flush: every write noted so far is on the medium.
void note_flushed();
// Drops the record without undoing anything (the plan changed).
void forget_unflushed_writes();
// Undoes the later `share` of the writes noted (all of them for 1), newest
// first, and drops the record.
void lose_unflushed(double share);

}  // namespace platform::detail

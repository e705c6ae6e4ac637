#include "platform/console.h"

int skarpel_main(int argc, char* argv[]);

int main(int argc, char* argv[]) {
    // A reader of the output that goes away (`skarpel DISK -ab LOADER | head`)
    // never stops a change of the disk half-way.
    platform::keep_going_without_readers();
    return skarpel_main(argc, argv);
}

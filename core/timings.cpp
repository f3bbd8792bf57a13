/*
 * Builds the defaults on the first call; later calls return the same object, changes included.
 */
#include "core/timings.h"

Timings& timings()
{
    static Timings t;
    return t;
}

/*
 * Takes the difference modulo 65536, so 65535 to 2 is step 3: two lost.
 */
#include "scan/sequence.h"

SequenceStep sequence_step(uint16_t previous, uint16_t next)
{
    const uint32_t step = uint16_t(next - previous);
    SequenceStep s;
    if (step <= 1)
        return s;
    if (step - 1 <= SEQUENCE_MAX_GAP)
        s.lost = step - 1;
    else
        s.restart = true;
    return s;
}

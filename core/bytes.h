#pragma once
// Everything a decoder or encoder of the device's wire formats needs, in one
// include: byte order, the bounds-checked reader, hex text, fixed-width text
// fields and address texts. New code may include the single headers instead.

#include "core/address_text.h"
#include "core/byte_reader.h"
#include "core/fixed_text.h"
#include "core/hex.h"
#include "core/html.h"
#include "core/little_endian.h"

#pragma once
// The device's network configuration: the 40-byte block (network_config_block.h),
// the check of the hand-typed fields that make a write (network_config_plan.h,
// with the address parser in address_fields.h) and every text the Network
// Config tab writes for a read or a status reply (network_config_texts.h).

#include "device/network_config_block.h"
#include "device/network_config_plan.h"
#include "device/network_config_texts.h"

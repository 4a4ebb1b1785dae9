// SPDX-License-Identifier: MIT
#pragma once

// veltrik-fwu pack FIRMWARE MAJOR.MINOR [-o OUT] [--force]: the arguments after "pack".
int run_pack(int argc, char** argv);

extern const char pack_usage[];

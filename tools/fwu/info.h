// SPDX-License-Identifier: MIT
#pragma once

// veltrik-fwu info FILE: the arguments after "info".
int run_info(int argc, char** argv);

extern const char info_usage[];

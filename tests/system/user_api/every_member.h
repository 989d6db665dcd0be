// Every member of the user API in one function (every_member.cpp).
#pragma once

// The one argument that runs it: every verb once, then a restart.
constexpr int kEveryMemberRun = 0x5EA1;
int api_every_member(int what);

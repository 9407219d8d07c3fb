// The kest executable: everything happens in Execute.
#include "cmd/cmd.h"

int main(int argc, char** argv) { kest::cmd::Execute(argc, argv); }

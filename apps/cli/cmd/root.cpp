#include "cmd/cmd.h"
namespace kest::cmd { void Execute(int, char**) {} }

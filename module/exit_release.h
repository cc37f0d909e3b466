// What a successful import leaves for the interpreter's exit on 3.x: the module lets go of its
// namespace when the exit empties the module table, as an ordinary module does.
#pragma once

namespace tarnwick {

// On 3.x, has the interpreter's exit functions drop the module's own references (the module, its
// namespace, the settings module) and take the module out of the interpreter's table of single-phase
// modules. The exit runs them before it empties the module table, so that the module and the job's
// objects then go as the script's namespace goes, in the exit's collection, instead of surviving it and
// keeping every module they refer to alive until each is wiped one by one. On 2.7, whose exit clears
// every module alike, the module keeps its references for the life of the process. A failure here is
// not the job's: the module then keeps its references, and the import succeeds all the same.
void release_at_exit() noexcept;

}  // namespace tarnwick

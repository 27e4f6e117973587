#pragma once
// The program's start-up wiring of the aim subsystems: the store's services, then the aim job
// reading with the HUD reader, the reader handing its series to the summary and the window
// stages, and the replay step in passes that find the queue empty.
namespace brenx::aim {

void install_aim_services();

}  // namespace brenx::aim

// Compiled into every target that links hand::busgate. Its one reference to the CAN
// controller library keeps that library loaded where the linker drops libraries a
// program calls nothing of (--as-needed): loading it is what registers the Tavro
// link's SLCAN mode, so linking hand::busgate is all a program has to do.
namespace hand::can_utils {
void register_tavro_can_link();
}  // namespace hand::can_utils

namespace {
[[maybe_unused]] __attribute__((used)) void (*const hand_busgate_link_anchor)() =
    &hand::can_utils::register_tavro_can_link;
}  // namespace

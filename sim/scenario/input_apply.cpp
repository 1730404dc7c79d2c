// Inputs and board settings applied to the board's parts.
#include "board/board.h"
#include "devices/keypad.h"
#include "devices/touch_panel.h"
#include "devices/uart.h"
#include "scenario/input_events.h"

namespace nerk {

void apply(Board& board, const InputEvent& event) {
    using K = InputEvent::Kind;
    switch (event.kind) {
        case K::KeyPress:
            board.keypad().press(event.key);
            break;
        case K::KeyRelease:
            board.keypad().release(event.key);
            break;
        case K::TouchPress:
            board.touch().touch(event.x, event.y);
            break;
        case K::TouchRelease:
            board.touch().release();
            break;
        case K::ButtonPress:
            board.buttons().press(event.button);
            break;
        case K::ButtonRelease:
            board.buttons().release(event.button);
            break;
        case K::UartInput:
            board.uart0().push_input(event.bytes);
            break;
    }
}

void apply(Board& board, const BoardSettings& settings) {
    if (const auto& b = settings.bounce) {
        for (BounceModel* model : {&board.keypad().bounce(), &board.buttons().bounce()}) {
            BounceModel::Settings s = model->settings();
            s.enabled = b->enabled;
            s.pulses = b->pulses;
            s.length = b->length;
            // The buttons keep a sequence of their own, one seed further on.
            if (b->seed) s.seed = *b->seed + (model == &board.buttons().bounce() ? 1 : 0);
            model->configure(s);
        }
    }
    if (const auto& t = settings.touch) {
        TouchPanel::Settings s = board.touch().settings();
        auto set = [](uint16_t* field, const std::optional<int>& value) {
            if (value) *field = static_cast<uint16_t>(*value);
        };
        set(&s.x_left, t->x_left);
        set(&s.x_right, t->x_right);
        set(&s.y_bottom, t->y_bottom);
        set(&s.y_top, t->y_top);
        set(&s.noise, t->noise);
        if (t->seed) s.seed = *t->seed;
        board.touch().configure(s);
    }
}

}  // namespace nerk

/*
 * Declares a shell front end that keeps its state in a model and prints it as text to a stream.
 */
#pragma once

#include "ui/model.hpp"
#include "ui/shell.hpp"

#include <optional>
#include <ostream>
#include <string>

namespace vocora::ui {

// Prints the text form of the shell state whenever it changes.
class ConsoleUi : public ShellUi {
  public:
    explicit ConsoleUi(std::ostream& out);

    void show() override;
    void hide() override;
    void set_status(UiStatus status) override;
    void set_message(std::string_view text) override;
    void set_audio(const std::array<float, 4>& bands, float level) override;

    UiSnapshot snapshot() const { return model_.snapshot(); }
    void render_if_changed();

  private:
    // Held by reference, so the stream must outlive this object.
    std::ostream& out_;
    UiModel model_;
    // Unset until the first print.
    std::optional<std::string> last_printed_;
};

} // namespace vocora::ui

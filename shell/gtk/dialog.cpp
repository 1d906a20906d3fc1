// The file-dialog facility: native open and save dialogs, and message boxes.
//
// Options arrive in the page's shape: open {multiple, directory, title, filters, defaultPath},
// save {title, filters, defaultPath}; a filter is {name, extensions}. Cancel answers null.
#include <filesystem>

#include <fmt/format.h>

#include "shell/grants.h"
#include "shell/gtk/internal.h"

namespace shell::detail {
namespace {

using nlohmann::json;

// "wav" -> "*.[wW][aA][vV]": extensions match in any letter case.
std::string pattern_for(const std::string& extension) {
  // Letters become a bracket pair of both cases and every other character is copied unchanged, so
  // "mp3" gives "*.[mM][pP]3" and an empty extension gives "*.".
  std::string pattern = "*.";
  for (const char c : extension) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      pattern += fmt::format("[{}{}]", static_cast<char>(std::tolower(static_cast<unsigned char>(c))),
                             static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// A missing key or a value of another JSON type reads as the empty string, which callers treat as
// not given: the default title, no start path, an unnamed filter.
std::string text_option(const json& options, const char* key) {
  const auto found = options.find(key);
  return found != options.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Only a JSON true counts; a missing key, the string "true" or the number 1 all read as false.
bool flag_option(const json& options, const char* key) {
  const auto found = options.find(key);
  return found != options.end() && found->is_boolean() && found->get<bool>();
}

// The options object of the call, or the argument text to reject with.
std::expected<json, std::string> options_of(ServiceCall& call) {
  // A call without options gets the defaults of an empty object; options of any type other than an
  // object reject the whole call.
  const auto found = call.args.find("options");
  if (found == call.args.end()) return json::object();
  if (!found->is_object()) return std::unexpected(invalid_args("options", call.command, wrong_type(*found, "struct DialogOptions")));
  return *found;
}

// A filters value that is not an array is ignored. Entries that are not objects and extensions
// that are not strings are skipped, and a filter is still added when none of its extensions
// remain.
void add_filters(GtkFileChooser* chooser, const json& options) {
  const auto filters = options.find("filters");
  if (filters == options.end() || !filters->is_array()) return;
  for (const auto& entry : *filters) {
    if (!entry.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_option(entry, "name").c_str());
    const auto extensions = entry.find("extensions");
    if (extensions != entry.end() && extensions->is_array()) {
      for (const auto& extension : *extensions) {
        if (extension.is_string()) gtk_file_filter_add_pattern(filter, pattern_for(extension.get<std::string>()).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// Lives on the heap from showing the dialog until its response, carrying the responder out of the
// call so the answer can be given after show_file_dialog has returned.
struct DialogRun {
  GtkFileChooserNative* dialog;
  std::unique_ptr<Responder> responder;
  bool multiple;
};

// Takes back ownership of the run and of the dialog's reference, both released on return. Any
// response but accept answers null. With multiple set, two chosen files give
// ["/a/x.wav","/a/y.wav"]; otherwise the answer is one path string or null. Invalid UTF-8 in a
// path is replaced rather than making dump throw.
void on_file_response(GtkNativeDialog* native, gint response, gpointer data) {
  std::unique_ptr<DialogRun> run(static_cast<DialogRun*>(data));
  g_autoptr(GtkFileChooserNative) dialog = run->dialog;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (run->multiple) {
      answer = json::array();
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* item = files; item != nullptr; item = item->next) answer.push_back(static_cast<char*>(item->data));
      g_slist_free_full(files, g_free);
    } else if (g_autofree char* file = gtk_file_chooser_get_filename(chooser)) {
      answer = file;
    }
  }
  run->responder->resolve_json(answer.dump(-1, ' ', false, json::error_handler_t::replace));
}

void show_file_dialog(ServiceCall& call, GtkFileChooserAction action) {
  auto options = options_of(call);
  if (!options) return call.responder->reject_text(options.error());
  // Directory and multiple apply only to opening, so a save call ignores both. An open call with
  // {directory: true} becomes a folder chooser titled "Open Folder".
  const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  const bool directory = !save && flag_option(*options, "directory");
  if (directory) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  auto title = text_option(*options, "title");
  if (title.empty()) title = save ? "Save File" : directory ? "Open Folder" : "Open File";

  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), call.window.window, action,
                                                             save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  const bool multiple = !save && flag_option(*options, "multiple");
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, *options);

  // An existing directory becomes the start folder. Any other path starts in its parent when that
  // exists; a save prefills the last component, and an open preselects the path only if it exists.
  // So saving to "/home/u/notes.txt" opens /home/u with "notes.txt" typed in.
  const std::filesystem::path start = text_option(*options, "defaultPath");
  std::error_code error;
  if (!start.empty() && std::filesystem::is_directory(start, error)) {
    gtk_file_chooser_set_current_folder(chooser, start.c_str());
  } else if (!start.empty()) {
    if (start.has_parent_path() && std::filesystem::is_directory(start.parent_path(), error)) {
      gtk_file_chooser_set_current_folder(chooser, start.parent_path().c_str());
    }
    if (save) gtk_file_chooser_set_current_name(chooser, start.filename().c_str());
    else if (std::filesystem::exists(start, error)) gtk_file_chooser_set_filename(chooser, start.c_str());
  }

  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* run = new DialogRun{dialog, std::move(call.responder), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), run);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// A modal message box; answers whether the user agreed.
bool run_message_box(GtkWindow* parent, const std::string& title, const std::string& message, bool question) {
  // The message goes through "%s" so percent signs in it are shown as text, not read as format
  // directives.
  GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                          question ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", message.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  // gtk_dialog_run blocks in a nested loop until the box is answered; only OK agrees, so Cancel or
  // closing the box gives false.
  const int response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  return response == GTK_RESPONSE_OK;
}

// An information box always resolves null, and a question resolves true or false. A missing title
// leaves the box's default title.
Service message_box(bool question) {
  return [question](ServiceCall& call) {
    const bool agreed = run_message_box(call.window.window, text_option(call.args, "title"),
                                        text_option(call.args, "message"), question);
    call.responder->resolve_json(question ? json(agreed).dump() : "null");
  };
}

}  // namespace

// Returning TRUE tells WebKit the dialog is handled. An unknown view, or a shell without the
// dialog services, drops alert and confirm without showing anything.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  auto& shell = *static_cast<ShellState*>(data);
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  const char* service = type == WEBKIT_SCRIPT_DIALOG_ALERT     ? "dialog|message"
                        : type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? "dialog|confirm"
                                                               : nullptr;
  if (service == nullptr) return FALSE;  // prompt and leave-page questions keep WebKit's own
  Window* window = shell.window_by_view(view);
  if (window == nullptr || !shell.services.contains(service)) return TRUE;
  const Caller caller{window->label, window->label, true, ""};
  if (!check_service(shell.context.authority, service, caller)) {
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
    return TRUE;  // refused: nothing shows
  }
  // Shows the same box as the dialog services, without a title, and blocks here until it is
  // answered.
  const bool agreed = run_message_box(window->window, "", webkit_script_dialog_get_message(dialog),
                                      type == WEBKIT_SCRIPT_DIALOG_CONFIRM);
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, agreed);
  return TRUE;
}

}  // namespace shell::detail

namespace shell {

// "dialog|ask" and "dialog|confirm" show the same OK/Cancel box. build merges these over the
// window services with insert_or_assign, so a later facility with the same key replaces them.
Facility dialog_facility() {
  Facility facility{"dialog", {}};
  facility.services["dialog|open"] = [](ServiceCall& call) { detail::show_file_dialog(call, GTK_FILE_CHOOSER_ACTION_OPEN); };
  facility.services["dialog|save"] = [](ServiceCall& call) { detail::show_file_dialog(call, GTK_FILE_CHOOSER_ACTION_SAVE); };
  facility.services["dialog|message"] = detail::message_box(false);
  facility.services["dialog|ask"] = detail::message_box(true);
  facility.services["dialog|confirm"] = detail::message_box(true);
  return facility;
}

}  // namespace shell

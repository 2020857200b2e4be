// The window itself: its widgets and menu, the page's view on the asset scheme, the bridge's
// messages from the page and where the page may go.
#include <cctype>
#include <string>

#include "shell/gtk/bridge_script.h"
#include "shell/gtk/gtk_desktop_impl.h"

namespace shell {

using base::json::Value;
using gtk_detail::as_json;
using gtk_detail::clamp_size;
using gtk_detail::is_ours;

namespace {

// Has to match the scheme part of kOrigin: is_ours compares addresses with that origin, so pages
// loaded under another scheme would get no answer from the bridge.
constexpr const char* kScheme = "varnic";

// A single character is lowered first, so "Z" and "z" give the same key and Shift comes from
// modifiers_of alone. Anything longer is looked up as a GDK key name such as "F5"; an unknown name
// gives GDK_KEY_VoidSymbol, which add_entry checks for.
guint keyval_of(const KeyCombo& keys) {
  if (keys.key.size() == 1) {
    // std::tolower is undefined for negative values other than EOF, and a plain char may be
    // negative.
    unsigned char c = static_cast<unsigned char>(keys.key[0]);
    return gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(c)));
  }
  return gdk_keyval_from_name(keys.key.c_str());
}

// The flags add up as bits, so Ctrl with Shift sets both masks and a combination without flags
// gives 0. On this platform cmd_or_ctrl is Control, and Alt is GDK_MOD1_MASK.
GdkModifierType modifiers_of(const KeyCombo& keys) {
  int mods = 0;
  if (keys.cmd_or_ctrl) mods |= GDK_CONTROL_MASK;
  if (keys.option_or_alt) mods |= GDK_MOD1_MASK;
  if (keys.shift) mods |= GDK_SHIFT_MASK;
  return static_cast<GdkModifierType>(mods);
}

// What a call needs to answer the page, handed back to the main thread. Given up there only:
// when the window has closed first it is left alone with the process.
struct PendingReply {
  // Each pointer stands for one reference, taken in on_message and released in answer. Copying the
  // struct takes no further reference, so one set of copies may be answered once only.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// The result is parsed and nested as a value: "[1,2]" arrives as an array under "result", while
// text that is not JSON arrives as a string.
std::string ok_reply(std::string_view result_json) {
  base::json::Object o{{"ok", Value(true)}, {"result", as_json(result_json)}};
  return Value(std::move(o)).to_string();
}

// The text is stored unparsed, unlike a result, so an error that reads "404" stays a string.
std::string error_reply(std::string_view text) {
  base::json::Object o{{"ok", Value(false)}, {"error", Value(text)}};
  return Value(std::move(o)).to_string();
}

// Uses up both references in p, which must not be touched afterwards. The context has to be alive
// until the JavaScript string has been made and handed over, so it is released last.
void answer(PendingReply p, const std::string& text) {
  JSCValue* value = jsc_value_new_string(p.context, text.c_str());
  webkit_script_message_reply_return_value(p.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(p.reply);
  g_object_unref(p.context);
}

}  // namespace

// --- the bridge ---

gboolean GtkDesktop::Impl::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Only the page of the scheme speaks through the bridge; anything else gets no answer.
  const char* top = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  if (top == nullptr || !is_ours(top) || !jsc_value_is_string(value)) return FALSE;
  char* raw = jsc_value_to_string(value);
  auto message = base::json::parse(raw != nullptr ? raw : "");
  g_free(raw);
  if (!message || !message->is_object()) return FALSE;
  const Value* sent_token = message->find("token");
  // The token is the one build_window puts into the bridge script. A message without it is turned
  // away here, before any binding or chosen file is looked at.
  if (sent_token == nullptr || !sent_token->is_string() || sent_token->as_string() != token) return FALSE;
  const Value* kind = message->find("kind");
  const Value* name = message->find("name");
  if (kind == nullptr || !kind->is_string() || name == nullptr || !name->is_string()) return FALSE;

  // A bound method may finish after this handler has returned, so the reply and its context are
  // kept alive by references. From here on every branch has to end in answer, which releases them.
  PendingReply pending{webkit_script_message_reply_ref(reply),
                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  if (kind->as_string() == "emit") {
    const Value* data = message->find("data");
    // An event sent without data is delivered as JSON null. The page gets its answer at once, with
    // a null result.
    bindings.deliver(name->as_string(), data != nullptr ? data->to_string() : "null");
    answer(pending, ok_reply("null"));
    return TRUE;
  }
  if (kind->as_string() == "chosen") {
    // The offer of a file the user chose in this window, asked for by the File's name and size.
    const Value* size = message->find("size");
    std::optional<std::string> offer;
    std::optional<std::int64_t> bytes = size != nullptr ? size->as_int64() : std::nullopt;
    // A missing, non-integer or negative size asks for nothing. Without the check, -1 would turn
    // into 18446744073709551615 in the cast.
    if (bytes && *bytes >= 0) offer = chosen_token(name->as_string(), static_cast<std::uint64_t>(*bytes));
    // to_string puts quotes around the token before ok_reply parses it; a token that happened to
    // hold digits only would otherwise become a number. When no file matches, the answer is still
    // a success, with a null result.
    answer(pending, ok_reply(offer ? Value(*offer).to_string() : "null"));
    return TRUE;
  }
  if (kind->as_string() != "call") {
    answer(pending, error_reply("unknown bridge message"));
    return TRUE;
  }
  const Value* args = message->find("args");
  // Arguments that are missing or not an array become an empty list, and the call still goes
  // ahead.
  std::string args_json = args != nullptr && args->is_array() ? args->to_string() : "[]";
  // The result goes through post whichever thread delivers it, because the reply and its context
  // may be used on the main thread only. The lambda copies pending, since this frame may be gone
  // by then.
  bindings.call(name->as_string(), std::move(args_json), [this, pending](base::Result<std::string> result) {
    std::string text = result ? ok_reply(*result) : error_reply(result.error().text());
    (void)post([pending, text] { answer(pending, text); });
  });
  return TRUE;
}

// FALSE leaves the decision to WebKit, TRUE says that it was made here. Ordinary navigations pass
// at first and are judged when their response arrives; requests for a new window are judged at
// once.
gboolean GtkDesktop::Impl::on_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  std::string uri;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Responses for frames and subresources are left to WebKit, so a page of ours can still show a
    // foreign site in a frame.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (is_ours(uri)) return FALSE;
  } else {
    return FALSE;
  }
  // A page of another origin never runs in the window that holds the bridge.
  webkit_policy_decision_ignore(decision);
  // A foreign address is handed to the opener instead. A new window asked for one of our own
  // addresses is just dropped: nothing opens, here or outside.
  if (!is_ours(uri) && !uri.empty()) (void)opener.open_url(uri);
  return TRUE;
}
// --- the window ---

GtkWidget* GtkDesktop::Impl::build_menu_bar(GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  auto add_entry = [&](GtkWidget* menu, const std::string& label, const KeyCombo& keys, GCallback cb, gpointer data) {
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    if (!keys.empty()) {
      guint key = keyval_of(keys);
      // An unknown key name costs the item its shortcut only; it is still added and can be
      // clicked.
      if (key != 0 && key != GDK_KEY_VoidSymbol) {
        gtk_widget_add_accelerator(item, "activate", accel, key, modifiers_of(keys), GTK_ACCEL_VISIBLE);
      }
    }
    g_signal_connect(item, "activate", cb, data);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  };
  // A std::function, so that it can call itself for nested submenus; the bar at the top is filled
  // by the same code as each submenu.
  std::function<void(GtkWidget*, const std::vector<MenuItem>&)> fill = [&](GtkWidget* menu,
                                                                          const std::vector<MenuItem>& items) {
    for (const MenuItem& item : items) {
      switch (item.kind) {
        case MenuItem::Kind::separator:
          gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
          break;
        case MenuItem::Kind::action:
          // The handler's data is the address of the MenuItem inside options, which is const and
          // lives as long as Impl. Filling from a temporary copy of the items would leave the
          // handlers with dangling pointers.
          add_entry(menu, item.label, item.keys, G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                      const auto* entry = static_cast<const MenuItem*>(p);
                      if (entry->action) entry->action();
                    }),
                    const_cast<MenuItem*>(&item));
          break;
        case MenuItem::Kind::submenu:
        case MenuItem::Kind::edit_menu: {
          GtkWidget* top = gtk_menu_item_new_with_label(item.label.c_str());
          GtkWidget* sub = gtk_menu_new();
          gtk_menu_set_accel_group(GTK_MENU(sub), accel);
          // Only a submenu uses the items it was given; an edit menu gets the fixed list below,
          // under the label of its item.
          if (item.kind == MenuItem::Kind::submenu) {
            fill(sub, item.items);
          } else {
            struct Edit {
              const char* label;
              KeyCombo keys;
              const char* command;
            };
            // An entry with a null label stands for a separator. The commands are string literals,
            // so the bare pointer stored on each menu entry stays valid without a destroy
            // function.
            static const Edit edits[] = {
                {"Undo", KeyCombo::cmd("z"), WEBKIT_EDITING_COMMAND_UNDO},
                {"Redo", KeyCombo{"z", true, false, true}, WEBKIT_EDITING_COMMAND_REDO},
                {nullptr, {}, nullptr},
                {"Cut", KeyCombo::cmd("x"), WEBKIT_EDITING_COMMAND_CUT},
                {"Copy", KeyCombo::cmd("c"), WEBKIT_EDITING_COMMAND_COPY},
                {"Paste", KeyCombo::cmd("v"), WEBKIT_EDITING_COMMAND_PASTE},
                {nullptr, {}, nullptr},
                {"Select All", KeyCombo::cmd("a"), WEBKIT_EDITING_COMMAND_SELECT_ALL},
            };
            for (const Edit& e : edits) {
              if (e.label == nullptr) {
                gtk_menu_shell_append(GTK_MENU_SHELL(sub), gtk_separator_menu_item_new());
                continue;
              }
              GtkWidget* entry = gtk_menu_item_new_with_label(e.label);
              gtk_widget_add_accelerator(entry, "activate", accel, keyval_of(e.keys), modifiers_of(e.keys),
                                         GTK_ACCEL_VISIBLE);
              g_object_set_data(G_OBJECT(entry), "varnic-command", const_cast<char*>(e.command));
              g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer p) {
                                 auto* impl = static_cast<Impl*>(p);
                                 auto* command = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "varnic-command"));
                                 // The command goes to the page's view whichever widget has the
                                 // focus, and is skipped while there is no view.
                                 if (impl->view != nullptr) webkit_web_view_execute_editing_command(impl->view, command);
                               }),
                               this);
              gtk_menu_shell_append(GTK_MENU_SHELL(sub), entry);
            }
          }
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
          gtk_menu_shell_append(GTK_MENU_SHELL(menu), top);
          break;
        }
      }
    }
  };
  fill(bar, options.menu.items);
  return bar;
}

// Puts the window together in the order that its parts need: the context with its scheme and the
// content manager with its script come first, because the view is created from both. Nothing is
// loaded here.
void GtkDesktop::Impl::build_window() {
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  // The start size is raised to the minimum one dimension at a time: 300 by 200 with a minimum of
  // 400 by 100 opens at 400 by 200.
  Size start = clamp_size(options.size, options.min_size);
  gtk_window_set_default_size(GTK_WINDOW(window), start.width, start.height);
  // One dimension is enough to set a limit; the other becomes 1, so a minimum of 400 by 0 is
  // passed on as 400 by 1.
  if (options.min_size.width > 0 || options.min_size.height > 0) {
    GdkGeometry hints{};
    hints.min_width = std::max(options.min_size.width, 1);
    hints.min_height = std::max(options.min_size.height, 1);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (options.position) {
    gtk_window_move(GTK_WINDOW(window), options.position->x, options.position->y);
  } else {
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  }
  gtk_window_set_keep_above(GTK_WINDOW(window), options.always_on_top);

  context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure makes WebKit treat the scheme's pages much as it treats https ones, for features kept
  // to secure contexts. CORS-enabled lets requests to the scheme take part in cross-origin checks.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  // WebKit keeps the bare this pointer and has no destroy function to call for it, so Impl has to
  // outlive the requests made through this context.
  webkit_web_context_register_uri_scheme(
      context, kScheme,
      [](WebKitURISchemeRequest* request, gpointer p) { static_cast<Impl*>(p)->serve_scheme(request); }, this,
      nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (bridge) {
    std::string handler(kBridgeHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    // The handler's name is the signal's detail, so on_message is called for messages posted to
    // this handler alone.
    std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(content, signal.c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer p) -> gboolean { return static_cast<Impl*>(p)->on_message(value, reply); }),
                     this);
    // The script carries the token, so it goes into the top frame only and embedded frames are not
    // given it. Injected at document start, it is there before the page's own scripts run.
    std::string source = bridge_script(token, bindings.method_names());
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  // Both properties can be set only while the view is being constructed, hence g_object_new with
  // the two of them.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                      content, nullptr));
  // The view now holds its own reference to the content manager, so the one from its creation is
  // given up.
  g_object_unref(content);
  // Colour channels run from 0 to 255 in the options and from 0 to 1 in GDK: 51 becomes 0.2.
  GdkRGBA background{options.background.r / 255.0, options.background.g / 255.0, options.background.b / 255.0,
                     options.background.a / 255.0};
  webkit_web_view_set_background_color(view, &background);
  // Without the bridge neither handler is connected, and WebKit's own file chooser and navigation
  // rules apply.
  if (bridge) {
    g_signal_connect(view, "run-file-chooser",
                     G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* r, gpointer p) -> gboolean {
                       return static_cast<Impl*>(p)->on_file_chooser(r);
                     }),
                     this);
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer p)
                                    -> gboolean { return static_cast<Impl*>(p)->on_policy(d, t); }),
                     this);
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
                     auto* impl = static_cast<Impl*>(p);
                     if (event == WEBKIT_LOAD_COMMITTED) {
                       // A choice is offered to the page it was made for only, not to the next
                       // one (a launched application after the launcher page).
                       std::lock_guard l(impl->chosen_mu);
                       impl->chosen.clear();
                     }
                     // The hook runs for the first finished load only. Later pages and reloads
                     // stop here, though their commit has still cleared the chosen files above.
                     if (event != WEBKIT_LOAD_FINISHED || impl->dom_ready_done) return;
                     impl->dom_ready_done = true;
                     if (impl->options.hooks.dom_ready) impl->options.hooks.dom_ready(impl->self);
                   }),
                   this);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (!options.menu.items.empty()) {
    GtkAccelGroup* accel = gtk_accel_group_new();
    // The accelerators work only while their group belongs to the window. The window takes its own
    // reference, so ours can be dropped once the menu has been built.
    gtk_window_add_accel_group(GTK_WINDOW(window), accel);
    gtk_box_pack_start(GTK_BOX(box), build_menu_bar(accel), FALSE, FALSE, 0);
    g_object_unref(accel);
  }
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     static_cast<Impl*>(p)->request_close();
                     // TRUE keeps GTK from destroying the window by itself; whether and when it
                     // closes is left to request_close.
                     return TRUE;
                   }),
                   this);
  g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer p) -> gboolean {
                     auto* impl = static_cast<Impl*>(p);
                     // Both dimensions have to match: with 800 by 600 pending, an event of 800 by
                     // 580 leaves the request open. Events that only move the window can settle it
                     // too, as they carry the size as well.
                     if (impl->pending_size && impl->pending_size->width == e->width &&
                         impl->pending_size->height == e->height) {
                       impl->pending_size.reset();
                     }
                     return FALSE;
                   }),
                   this);
  // The contents are shown apart from the window, so a hidden start holds back the window alone
  // and showing it later needs no second pass over its children.
  gtk_widget_show_all(box);
  if (!options.start_hidden) gtk_widget_show(window);
}

}  // namespace shell

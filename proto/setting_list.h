#pragma once
// The one list of every connection and terminal setting, in the order layers are written and
// the settings page lists them. Everything else about settings (the layer record and its JSON
// forms, the resolved record, the built-in defaults, the schema sent to the page, the look a
// terminal tab receives) is generated from this list.
//
// X(key, kind, built-in default, category, label, help, (permitted words), look place)
//   kind: Bool, Text, OptionalText (no value by default), U32, U64, F32.
//   Permitted words are offered by the page and checked when a setting is written; an empty
//   list means free input.
//   Look place: where the setting stands in the look a terminal tab applies itself (the reply of
//   appearance_get, and the page's `Look`), counted from 1; 0 for a setting the tab does not read.
#define VRLQ_SETTINGS(X) \
    X(auth_method, Text, "password", "Session", "Authentication method", \
      "How to prove who you are. Key files may be OpenSSH or PuTTY .ppk — the format is read from the file, not its name.", \
      ("password", "key", "agent", "keyboard-interactive"), 0) \
    X(key_file, OptionalText, kNoText, "Session", "Private key file", \
      "Used when the method is a private key. Left empty, connecting reports that rather than silently falling back to a password.", \
      (), 0) \
    X(close_on_exit, Text, "clean", "Session", "Close window on exit", \
      "Whether the tab closes when the shell ends. `clean` keeps it open if the session ended badly, so you can read the error.", \
      ("always", "never", "clean"), 42) \
    X(log_mode, Text, "none", "Logging", "Session logging", \
      "What to write to disk. Printable output omits escape sequences, which is what you want for a readable transcript. A recording keeps the timing too, and plays back in asciinema.", \
      ("none", "printable", "all", "asciicast", "ssh-packets"), 0) \
    X(log_flush, Bool, true, "Logging", "Flush log after each write", \
      "Slower, but the log survives a crash. Off buffers, which loses the last few lines precisely when they matter most.", \
      (), 0) \
    X(term_type, Text, "xterm-256color", "Terminal", "Terminal-type string", \
      "What the server is told this terminal is. Changing it can break colour and key handling, so change it only if the server complains.", \
      (), 0) \
    X(scrollback_lines, U32, 10000u, "Terminal", "Lines of scrollback", \
      "How much history to keep per session. Costs memory per open tab.", \
      (), 13) \
    X(auto_wrap, Bool, true, "Terminal", "Auto wrap mode", \
      "Wrap long lines at the right margin instead of letting them run off.", \
      (), 30) \
    X(local_echo, Bool, false, "Terminal", "Local echo", \
      "Print what you type locally. Only needed on connections that do not echo it back themselves, such as some serial devices.", \
      (), 37) \
    X(local_line_editing, Bool, false, "Terminal", "Local line editing", \
      "Buffer a whole line locally and send it on Enter. Interactive shells want this off; line-based devices want it on.", \
      (), 38) \
    X(answerback, Text, "Vorlantique", "Terminal", "Answerback to ^E", \
      "What to reply when the server sends the ENQ control character.", \
      (), 39) \
    X(implicit_cr_in_lf, Bool, false, "Terminal", "Implicit CR in every LF", \
      "Fixes output that stair-steps down the screen instead of returning to the left margin.", \
      (), 33) \
    X(implicit_lf_in_cr, Bool, false, "Terminal", "Implicit LF in every CR", \
      "Fixes output that overwrites the same line repeatedly.", \
      (), 34) \
    X(erase_to_scrollback, Bool, true, "Terminal", "Erased text goes to scrollback", \
      "Keep cleared lines in history rather than discarding them.", \
      (), 46) \
    X(backspace_is_delete, Bool, true, "Terminal/Keyboard", "Backspace sends Delete (127)", \
      "The usual choice on Linux. Turn it off if Backspace prints ^H.", \
      (), 26) \
    X(function_key_mode, Text, "xterm", "Terminal/Keyboard", "Function key mode", \
      "Which escape sequences the F-keys send. Mismatches show up as junk characters in editors.", \
      ("xterm", "esc-bracket", "linux", "sco"), 48) \
    X(application_cursor_keys, Bool, false, "Terminal/Keyboard", "Application cursor keys", \
      "Initial state only — full-screen programs set this themselves.", \
      (), 31) \
    X(application_keypad, Bool, false, "Terminal/Keyboard", "Application keypad mode", \
      "Initial state of the numeric keypad.", \
      (), 32) \
    X(alt_sends_escape, Bool, true, "Terminal/Keyboard", "Alt sends Escape prefix", \
      "What Emacs and readline expect from Alt key combinations.", \
      (), 25) \
    X(ctrl_alt_is_altgr, Bool, false, "Terminal/Keyboard", "Ctrl+Alt is AltGr", \
      "Matters on keyboard layouts where AltGr produces extra characters.", \
      (), 47) \
    X(bell_mode, Text, "visual", "Terminal/Bell", "Bell action", \
      "What happens on ^G. Visual flashes the pane; none ignores it.", \
      ("none", "visual", "sound", "both"), 22) \
    X(bell_taskbar_flash, Bool, true, "Terminal/Bell", "Flash the taskbar on bell", \
      "Notice a finished job in a background window.", \
      (), 23) \
    X(bell_overload_off, Bool, true, "Terminal/Bell", "Silence a bell storm", \
      "Temporarily disable the bell when it rings continuously — usually a program spewing control characters.", \
      (), 40) \
    X(disable_alt_screen, Bool, false, "Terminal/Features", "Disable the alternate screen", \
      "Stops full-screen programs from hiding your scrollback while they run.", \
      (), 28) \
    X(disable_remote_resize, Bool, false, "Terminal/Features", "Disable remote window resizing", \
      "Stops the server changing your window size.", \
      (), 36) \
    X(disable_remote_title, Bool, false, "Terminal/Features", "Disable remote title changes", \
      "Stops the server rewriting the tab title.", \
      (), 24) \
    X(disable_mouse_reporting, Bool, false, "Terminal/Features", "Disable mouse reporting", \
      "Makes the mouse always select text, even in programs that want to handle clicks themselves.", \
      (), 35) \
    X(disable_bracketed_paste, Bool, false, "Terminal/Features", "Disable bracketed paste", \
      "Bracketed paste is what stops a pasted newline running a command immediately. Turn it off only for a shell that mishandles it.", \
      (), 27) \
    X(initial_cols, U32, 80u, "Window", "Columns", \
      "Initial width, in characters.", \
      (), 43) \
    X(initial_rows, U32, 24u, "Window", "Rows", \
      "Initial height, in characters.", \
      (), 44) \
    X(resize_action, Text, "reflow", "Window", "When the window is resized", \
      "Reflow changes the terminal size; font scales the text instead.", \
      ("reflow", "font", "none"), 45) \
    X(scrollbar_visible, Bool, true, "Window", "Show the scrollbar", \
      "", \
      (), 16) \
    X(scroll_on_output, Bool, false, "Window", "Scroll to the bottom on output", \
      "Jumps back to the prompt whenever the server prints. Annoying while reading history, which is why it is off.", \
      (), 14) \
    X(scroll_on_keypress, Bool, true, "Window", "Scroll to the bottom on keypress", \
      "Typing returns you to the prompt.", \
      (), 15) \
    X(font_family, Text, "Cascadia Mono", "Window/Appearance", "Font", \
      "Use a monospaced font — anything else misaligns box drawing and column output.", \
      (), 2) \
    X(font_size, F32, 12.0f, "Window/Appearance", "Font size", \
      "In points.", \
      (), 3) \
    X(line_height, F32, 1.2f, "Window/Appearance", "Line height", \
      "A multiple of the font size.", \
      (), 4) \
    X(ligatures, Bool, false, "Window/Appearance", "Font ligatures", \
      "Renders `!=` and `->` as single glyphs. Off by default: in a terminal it can hide exactly which characters are on screen.", \
      (), 5) \
    X(cursor_style, Text, "block", "Window/Appearance", "Cursor appearance", \
      "", \
      ("block", "underline", "bar"), 11) \
    X(cursor_blink, Bool, true, "Window/Appearance", "Cursor blinks", \
      "", \
      (), 12) \
    X(theme, Text, "Qarn Dark", "Window/Appearance", "Colour scheme", \
      "The palette used for terminal output.", \
      (), 1) \
    X(foreground_color, OptionalText, kNoText, "Window/Colours", "Text colour", \
      "Overrides the colour scheme's foreground. Empty follows the scheme.", \
      (), 8) \
    X(background_color, OptionalText, kNoText, "Window/Colours", "Background colour", \
      "Overrides the colour scheme's background. Empty follows the scheme.", \
      (), 9) \
    X(cursor_color, OptionalText, kNoText, "Window/Colours", "Cursor colour", \
      "Empty uses the scheme's cursor, which is brand orange.", \
      (), 10) \
    X(background_opacity, F32, 1.0f, "Window/Appearance", "Background opacity", \
      "1.0 is opaque. Lower values make the desktop show through, at the cost of legibility.", \
      (), 6) \
    X(tab_color, OptionalText, kNoText, "Window/Appearance", "Tab accent colour", \
      "A stripe on the host row and the tab. Set it on a group so every host inside is marked. Brand orange is reserved for the app's own chrome, so it is deliberately not offered.", \
      (), 7) \
    X(status_flag, OptionalText, kNoText, "Window/Appearance", "Status bar banner", \
      "Short text shown in the status bar, e.g. PRODUCTION.", \
      (), 0) \
    X(warn_on_close, Bool, true, "Window/Behaviour", "Warn before closing a live session", \
      "Closing a tab mid-command is rarely intended.", \
      (), 29) \
    X(window_title, OptionalText, kNoText, "Window/Behaviour", "Window title", \
      "Overrides the title the server sets.", \
      (), 41) \
    X(copy_on_select, Bool, true, "Window/Selection", "Copy on select", \
      "PuTTY's behaviour: selecting text copies it immediately.", \
      (), 17) \
    X(paste_on_right_click, Bool, true, "Window/Selection", "Right-click pastes", \
      "Off opens the terminal's own small menu instead: Copy, Paste and Select all.", \
      (), 18) \
    X(rect_select_modifier, Text, "alt", "Window/Selection", "Rectangular selection modifier", \
      "Hold this to select a block rather than whole lines.", \
      ("alt", "ctrl", "shift"), 21) \
    X(word_characters, Text, "-A-Za-z0-9_.@~", "Window/Selection", "Characters treated as part of a word", \
      "Decides what a double-click selects. Adding `/` selects whole paths.", \
      (), 20) \
    X(confirm_multiline_paste, Bool, true, "Window/Selection", "Confirm pasting multiple lines", \
      "A pasted newline runs the command. This asks first, which has saved more than one production database.", \
      (), 19) \
    X(keepalive_secs, U64, 30u, "Connection", "Seconds between keepalives", \
      "Stops idle connections being dropped by firewalls. 0 disables.", \
      (), 0) \
    X(tcp_nodelay, Bool, true, "Connection", "Disable Nagle's algorithm", \
      "Sends keystrokes immediately instead of batching them. Leave on for interactive work.", \
      (), 0) \
    X(tcp_keepalives, Bool, false, "Connection", "Use TCP keepalives", \
      "The OS-level mechanism, separate from the SSH one above.", \
      (), 0) \
    X(connect_timeout_secs, U64, 20u, "Connection", "Connection timeout, seconds", \
      "How long to wait for a host that is not answering.", \
      (), 0) \
    X(auto_reconnect, Bool, false, "Connection", "Reconnect automatically", \
      "Reopens a dropped session. Off by default — a silent reconnect can hide that a host restarted underneath you.", \
      (), 49) \
    X(reconnect_attempts, U32, 3u, "Connection", "Reconnection attempts", \
      "", \
      (), 50) \
    X(address_family, Text, "auto", "Connection", "Internet protocol version", \
      "Force IPv4 or IPv6 when a host resolves to both and one is broken.", \
      ("auto", "ipv4", "ipv6"), 0) \
    X(jump_hosts, OptionalText, kNoText, "Connection", "Jump hosts", \
      "Machines to connect through to reach this one, nearest first, as `user@host:port` separated by commas or newlines. The connection is tunnelled through each in turn, so this machine still checks the final host key and no bastion sees the traffic.", \
      (), 0) \
    X(remote_locale, OptionalText, kNoText, "Connection/Data", "Locale to request", \
      "Sent to the server, e.g. `en_GB.UTF-8`. Affects sorting and dates on the far end.", \
      (), 0) \
    X(remote_command, OptionalText, kNoText, "Connection/Data", "Command to run instead of a shell", \
      "Runs this and exits rather than opening an interactive shell.", \
      (), 0) \
    X(proxy_type, Text, "none", "Connection/Proxy", "Proxy type", \
      "PuTTY's `ssh` proxy type is absent on purpose: jump hosts do the same job properly, verifying the target's key here rather than at the bastion. Set one under Connection/SSH instead.", \
      ("none", "socks4", "socks5", "http"), 0) \
    X(proxy_host, OptionalText, kNoText, "Connection/Proxy", "Proxy host", \
      "", \
      (), 0) \
    X(proxy_port, U32, 1080u, "Connection/Proxy", "Proxy port", \
      "", \
      (), 0) \
    X(proxy_username, OptionalText, kNoText, "Connection/Proxy", "Proxy username", \
      "", \
      (), 0) \
    X(proxy_exclude, OptionalText, kNoText, "Connection/Proxy", "Never proxy these hosts", \
      "Comma-separated. Wildcards allowed, e.g. `*.internal,10.*`.", \
      (), 0) \
    X(proxy_dns, Text, "auto", "Connection/Proxy", "Resolve names at the proxy", \
      "Resolving at the proxy reaches names that only exist on its side of the network; local resolves them here and sends the address, which a plain SOCKS4 proxy needs.", \
      ("auto", "local", "proxy"), 0) \
    X(compression, Bool, false, "Connection/SSH", "Enable compression", \
      "Helps on slow links, costs CPU on fast ones.", \
      (), 0) \
    X(remote_command_pty, Bool, true, "Connection/SSH", "Allocate a pseudo-terminal", \
      "", \
      (), 0) \
    X(dont_start_shell, Bool, false, "Connection/SSH", "Do not start a shell or command", \
      "For sessions that only carry port forwards.", \
      (), 0) \
    X(kex_preference, Text, "curve25519,ecdh,dh-group-exchange,dh-group14", "Connection/SSH/Kex", "Key exchange algorithm order", \
      "Comma-separated, strongest first. Only reorder if a server refuses to negotiate.", \
      (), 0) \
    X(rekey_time_mins, U32, 60u, "Connection/SSH/Kex", "Rekey every N minutes", \
      "0 disables. Rekeying limits how much traffic one key protects.", \
      (), 0) \
    X(rekey_data_mb, U32, 1024u, "Connection/SSH/Kex", "Rekey after N megabytes", \
      "0 disables.", \
      (), 0) \
    X(hostkey_preference, Text, "ed25519,ecdsa,rsa", "Connection/SSH/Host keys", "Host key algorithm order", \
      "Comma-separated, preferred first.", \
      (), 0) \
    X(strict_host_key_checking, Bool, true, "Connection/SSH/Host keys", "Always verify the host key", \
      "Turning this off removes the only protection against a machine in the middle impersonating your server. It is on, and should stay on.", \
      (), 0) \
    X(cipher_preference, Text, "aes256-gcm,chacha20-poly1305,aes256-ctr,aes128-ctr", "Connection/SSH/Cipher", "Cipher order", \
      "Comma-separated, preferred first.", \
      (), 0) \
    X(try_agent_first, Bool, true, "Connection/SSH/Auth", "Try the agent before other methods", \
      "Skips a password prompt when the agent already holds the right key.", \
      (), 0) \
    X(allow_agent_forwarding, Bool, false, "Connection/SSH/Auth", "Forward the agent to the server", \
      "Lets the remote host use your local keys — and lets anyone with root there use them too, for as long as you are connected. Off by default for that reason.", \
      (), 0) \
    X(prefer_keyboard_interactive, Bool, false, "Connection/SSH/Auth", "Prefer keyboard-interactive", \
      "Ask the server to drive authentication. Needed for some 2FA setups.", \
      (), 0) \
    X(banner_display, Bool, true, "Connection/SSH/Auth", "Show the pre-login banner", \
      "Legal notices are often served this way.", \
      (), 0) \
    X(terminal_modes, OptionalText, kNoText, "Connection/SSH/TTY", "Terminal mode overrides", \
      "Comma-separated `MODE=value` pairs for the PTY. Not sent by this build (its SSH library cannot send " \
      "terminal modes): unknown items are still reported, and the server's own defaults apply.", \
      (), 0) \
    X(x11_forwarding, Bool, false, "Connection/SSH/X11", "Enable X11 forwarding", \
      "Needs an X server running locally.", \
      (), 0) \
    X(x11_display, OptionalText, kNoText, "Connection/SSH/X11", "X display location", \
      "Usually `localhost:0`.", \
      (), 0) \
    X(local_forwards, OptionalText, kNoText, "Connection/SSH/Tunnels", "Local port forwards", \
      "One per line, `localport:host:hostport`.", \
      (), 0) \
    X(remote_forwards, OptionalText, kNoText, "Connection/SSH/Tunnels", "Remote port forwards", \
      "One per line, `remoteport:host:hostport`.", \
      (), 0) \
    X(dynamic_forward_port, U32, 0u, "Connection/SSH/Tunnels", "Dynamic (SOCKS) port", \
      "0 disables. Turns the session into a SOCKS proxy.", \
      (), 0) \
    X(forwards_accept_remote, Bool, false, "Connection/SSH/Tunnels", "Let other machines use local forwards", \
      "Binds forwarded ports to every interface instead of localhost, so anyone who can reach this machine can use the tunnel. Off by default.", \
      (), 0) \
    X(serial_baud, U32, 115200u, "Connection/Serial", "Speed (baud)", \
      "", \
      (), 0) \
    X(serial_data_bits, U32, 8u, "Connection/Serial", "Data bits", \
      "", \
      (), 0) \
    X(serial_stop_bits, U32, 1u, "Connection/Serial", "Stop bits", \
      "", \
      (), 0) \
    X(serial_parity, Text, "none", "Connection/Serial", "Parity", \
      "", \
      ("none", "odd", "even", "mark", "space"), 0) \
    X(serial_flow_control, Text, "none", "Connection/Serial", "Flow control", \
      "", \
      ("none", "xon-xoff", "rts-cts", "dsr-dtr"), 0)


// Line editor, parser, help listing and user commands of the AT interpreter.
#include "service_mode_cli.h"

#include <stdio.h>
#include <string.h>

#include "atcmd_queue.h"
#include "service_nvm.h"
#include "udrv_serial.h"

// Indexed by AT_ERRNO_E, so the texts must stay in the enum's order: reply() prints
// atcmd_err_tbl[code] for any code below AT_MAX_ERRNO.
const char *const atcmd_err_tbl[AT_MAX_ERRNO] = {
    "OK",
    "AT_ERROR",
    "AT_PARAM_ERROR",
    "AT_BUSY_ERROR",
    "AT_TEST_PARAM_OVERFLOW",
    "AT_NO_CLASSB_ENABLE",
    "AT_NO_NETWORK_JOINED",
    "AT_RX_ERROR",
    "AT_MODE_NO_SUPPORT",
    "AT_COMMAND_NOT_FOUND",
    "AT_UNSUPPORTED_BAND",
};

// Static storage starts zeroed, so every slot begins free (atCmd null) until
// service_mode_cli_register fills it; nothing in this file frees a slot.
at_cmd_cust_info atcmd_cust_tbl[ATCMD_CUST_TABLE_SIZE];

// The one line buffer of the image, shared by every AT port.
static char sgCmdBuffer[CLI_BUFFER_SIZE + 1];
// Number of characters held in sgCmdBuffer; a NUL is always kept right after them, so the buffer
// stays a C string for At_Parser.
static uint32_t sgCurPos;
// Escape-sequence state, shared by all ports: ESC, then '[', then 'A' or 'B' is swallowed whole.
static SPECIAL_KEY_STATUS_E gSpecialKey = NoAnyKeyReceived;
// Set when a byte of the current line had to be dropped for lack of room: the
// line is then answered with an error instead of being run cut short.
static bool sgLineOverflow;
// The port whose bytes the buffer holds, while it holds any.
static SERIAL_PORT sgLinePort = SERIAL_MAX;

static const char kUserPrefix[] = "ATC+";
// sizeof counts the terminating NUL, so this is 4.
static const size_t kUserPrefixLen = sizeof(kUserPrefix) - 1;
#ifdef QIV_BOARD_VOSTREL
static const char kCellularPrefix[] = "ATCELL";
static const size_t kCellularPrefixLen = sizeof(kCellularPrefix) - 1;
#endif

// ASCII-only case folding: bytes of 0x80 and above are left as they are.
static char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

static bool name_equal_nocase(const char *a, const char *b) {
  while (*a != '\0' && *b != '\0') {
    if (ascii_upper(*a) != ascii_upper(*b)) {
      return false;
    }
    ++a;
    ++b;
  }
  // Both strings must end together, so lengths must match too: "at+sn" matches "AT+SN" but "AT+SN"
  // does not match "AT+SNX".
  return *a == *b;
}

static bool prefix_equal_nocase(const char *text, const char *prefix, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Only the first n bytes are compared; a text shorter than n fails at its NUL instead of being
    // read past.
    if (text[i] == '\0' || ascii_upper(text[i]) != ascii_upper(prefix[i])) {
      return false;
    }
  }
  return true;
}

static void write_byte(SERIAL_PORT port, uint8_t b) { udrv_serial_write(port, &b, 1); }

// Also forgets the owning port, so after a line ends any port may start the next one.
static void clear_line(void) {
  memset(sgCmdBuffer, 0, sizeof(sgCmdBuffer));
  sgCurPos = 0;
  sgLineOverflow = false;
  sgLinePort = SERIAL_MAX;
}

bool service_mode_cli_held_by_other(SERIAL_PORT port) {
  // The sgCurPos > 0 test means a line erased back to empty with backspace frees the buffer, even
  // though sgLinePort keeps its old value.
  return sgCurPos > 0 && sgLinePort != SERIAL_MAX && sgLinePort != port;
}

void service_mode_cli_init(SERIAL_PORT port) {
  (void)port;
  udrv_serial_log_printf("\r\n");
  clear_line();
  update_permission();
}

void service_mode_cli_deinit(SERIAL_PORT port) { (void)port; }

static bool echo_on(void) { return service_nvm_get_atcmd_echo_from_nvm() != 0; }

// Called once per received byte: CR or LF ends the line, BS or DEL erases, cursor up and down
// sequences are dropped, and any other byte is appended and echoed when the stored echo setting is
// on.
void service_mode_cli_handler(SERIAL_PORT port, char ch) {
  switch (ch) {
    case 0x1B:  // ESC
      gSpecialKey = Key1bReceived;
      return;
    case '\r':
    case '\n':
      gSpecialKey = NoAnyKeyReceived;
      // An empty line runs and prints nothing; the LF of a CR LF pair finds the buffer already
      // cleared by the CR and only clears it again.
      if (sgCmdBuffer[0] != '\0') {
        if (echo_on()) {
          // The echoed line end is LF then CR, which is why the tests expect "ATE\n\r".
          write_byte(port, '\n');
          write_byte(port, '\r');
        }
        // A line that lost bytes is answered with the AT_PARAM_ERROR text rather than parsed in
        // its shortened form.
        if (sgLineOverflow) {
          udrv_serial_log_printf("%s", atcmd_err_tbl[AT_PARAM_ERROR]);
        } else {
          At_Parser(port, sgCmdBuffer, static_cast<int>(strlen(sgCmdBuffer)));
        }
        // Every line that was run ends with CRLF after whatever the parser printed, giving replies
        // such as "OK\r\n".
        udrv_serial_log_printf("\r\n%s", "");
      }
      clear_line();
      return;
    case 0x08:  // BS
    case 0x7F:  // DEL
      gSpecialKey = NoAnyKeyReceived;
      // Backspace on an empty buffer does nothing; otherwise it sends BS, space, BS to blank the
      // last character on screen, even when echo is off.
      if (sgCurPos > 0) {
        --sgCurPos;
        sgCmdBuffer[sgCurPos] = '\0';
        write_byte(port, 0x08);
        write_byte(port, ' ');
        write_byte(port, 0x08);
      }
      return;
    default:
      break;
  }

  // ESC itself is never stored, and a '[' right after it is taken as part of the sequence.
  if (gSpecialKey == Key1bReceived && ch == '[') {
    gSpecialKey = Key5bReceived;
    return;
  }
  if (gSpecialKey == Key5bReceived && (ch == 'A' || ch == 'B')) {
    // Cursor up and down: there is no command history.
    gSpecialKey = NoAnyKeyReceived;
    return;
  }
  // Any other byte after ESC or ESC '[' ends the sequence and is then stored as an ordinary
  // character.
  gSpecialKey = NoAnyKeyReceived;

  // Leaves room for the byte and its NUL. At sgCurPos 2046 the byte goes to index 2046 and the NUL
  // to 2047; at 2047 the byte is dropped and the line is marked, so a line holds at most 2047
  // characters.
  if (sgCurPos > CLI_BUFFER_SIZE - 2) {
    sgLineOverflow = true;
    return;
  }
  sgCmdBuffer[sgCurPos] = ch;
  sgCmdBuffer[sgCurPos + 1] = '\0';
  ++sgCurPos;
  // The owner is set on each stored byte; backspace does not change it.
  sgLinePort = port;
  if (echo_on()) {
    write_byte(port, static_cast<uint8_t>(ch));
  }
}

// Splits the text in place at each ':', writing NULs into the caller's buffer. "1::2" gives "1",
// "" and "2", while a trailing empty field is dropped: "1:" gives only "1". Null or empty text
// returns 2 and leaves pParam untouched; the callers here ignore the result, so argc stays 0.
int parseBuff2Param(char *bufCmd, stParam *pParam, uint8_t maxargu) {
  if (bufCmd == nullptr || bufCmd[0] == '\0') {
    return 2;
  }
  // maxargu 0, or above 25, means 25. The loop stops once argc reaches the limit, so the last
  // argument keeps any further colons: with a limit of 2, "a:b:c" gives "a" and "b:c".
  int32_t limit = (maxargu == 0 || maxargu > ATCMD_MAX_ARGS) ? ATCMD_MAX_ARGS : maxargu;

  pParam->argc = 1;
  pParam->argv[0] = bufCmd;
  for (char *p = bufCmd; *p != '\0' && pParam->argc < limit; ++p) {
    if (*p == ':') {
      *p = '\0';
      if (p[1] != '\0') {
        pParam->argv[pParam->argc++] = p + 1;
      }
    }
  }
  return 0;
}

// Permission text of the help and the listing, at most 8 characters.
static void perm_text(uint8_t perm, char out[9]) {
  const char *read = "";
  if (perm & ATCMD_PERM_DISABLE) {
    read = "Disable";
  } else if (perm & ATCMD_PERM_WRITEONCEREAD) {
    read = "R*";
  } else if (perm & ATCMD_PERM_READ) {
    read = "R";
  }
  (void)snprintf(out, 9, "%s%s", read, (perm & ATCMD_PERM_WRITE) ? "W" : "");
}

// A code outside the table prints the "AT_ERROR" text, but the raw code is still returned.
static int reply(int code) {
  const char *text =
      (code >= 0 && code < AT_MAX_ERRNO) ? atcmd_err_tbl[code] : atcmd_err_tbl[AT_ERROR];
  udrv_serial_log_printf("%s", text);
  return code;
}

static void print_listing(void) {
  char perm[9];
  udrv_serial_log_printf(
      "\r\nAT+<CMD>?: help on <CMD>\r\nAT+<CMD>: run <CMD>\r\n"
      "AT+<CMD>=<value>: set the value\r\nAT+<CMD>=?: get the value\r\n");
  udrv_serial_log_printf("\r\n");
  int total = At_CmdGetTotalNum();
  for (int i = 0; i < total; ++i) {
    const at_cmd_info *row = &atcmd_info_tbl[i];
    // Built-in rows without usage text stay hidden. User rows read CmdUsage[0] directly, since
    // registration refuses a null usage.
    if (row->CmdUsage == nullptr || row->CmdUsage[0] == '\0') {
      continue;
    }
    perm_text(row->permission, perm);
    udrv_serial_log_printf("%s,%s: %s\r\n", row->atCmd, perm, row->CmdUsage);
  }
  for (int i = 0; i < ATCMD_CUST_TABLE_SIZE; ++i) {
    const at_cmd_cust_info *row = &atcmd_cust_tbl[i];
    if (row->atCmd == nullptr || row->CmdUsage[0] == '\0') {
      continue;
    }
    perm_text(row->permission, perm);
    udrv_serial_log_printf("%s%s,%s: %s, %s\r\n", kUserPrefix, row->atCmd, perm, row->title,
                           row->CmdUsage);
  }
}

// Permission check and call of one row; `permission` is the row's byte, which
// a successful first write of a write-once row updates.
static int run_row(SERIAL_PORT port, char *name, PF_handle handle, uint8_t *permission,
                   stParam *param, bool user_row) {
  // A bare command (argc 0) is checked only for DISABLE. A first argument of exactly "?" is a
  // read, and any other first argument is a write.
  uint8_t perm = *permission;
  bool is_write = false;

  if (perm & ATCMD_PERM_DISABLE) {
    return reply(AT_ERROR);
  }
  if (param->argc >= 1) {
    if (strcmp(param->argv[0], "?") == 0) {
      // A refused read answers AT_ERROR for user rows and AT_PARAM_ERROR for built-in rows.
      if (!(perm & (ATCMD_PERM_READ | ATCMD_PERM_WRITEONCEREAD))) {
        return reply(user_row ? AT_ERROR : AT_PARAM_ERROR);
      }
    } else {
      // A write-once row takes one write while ISWRITE is clear, whether or not WRITE is set, and
      // answers AT_ERROR after that.
      if (perm & ATCMD_PERM_WRITEONCEREAD) {
        if (perm & ATCMD_PERM_ISWRITE) {
          return reply(AT_ERROR);
        }
      } else if (!(perm & ATCMD_PERM_WRITE)) {
        return reply(AT_PARAM_ERROR);
      }
      is_write = true;
    }
  }

  int ret = handle(port, name, param);
  if (ret != AT_OK) {
    // The raw value goes back to the caller; its text is "AT_ERROR" when
    // it is not a reply code.
    reply(ret);
    return ret;
  }
  // The once-written bit is set only when the handler returned AT_OK, so a failed first write
  // leaves the row writable. The bit lives in the RAM table, which start-up restores from the load
  // image.
  if (is_write && (perm & ATCMD_PERM_WRITEONCEREAD) && !(perm & ATCMD_PERM_ISWRITE)) {
    *permission = static_cast<uint8_t>(perm | ATCMD_PERM_ISWRITE);
  }
  return reply(AT_OK);
}

int At_Parser(SERIAL_PORT port, char *buff, int len) {
  stParam param;
  memset(&param, 0, sizeof(param));

  if (buff == nullptr || len < 0) {
    return reply(AT_ERROR);
  }

  // The name ends at the first NUL, ' ' or '='; it has at most 31 characters.
  char name[ATCMD_NAME_MAX_LEN + 1] = {};
  int name_len = -1;
  char op = '\0';
  // i runs up to 31, so a name with no ' ', '=' or end within its first 32 characters is answered
  // AT_ERROR. Bytes at or past len read as NUL, so a line without an operator ends its name at
  // len.
  for (int i = 0; i <= ATCMD_NAME_MAX_LEN; ++i) {
    char c = (i < len) ? buff[i] : '\0';
    if (c == '\0' || c == ' ' || c == '=') {
      name_len = i;
      op = c;
      break;
    }
  }
  if (name_len < 0) {
    return reply(AT_ERROR);
  }
  memcpy(name, buff, static_cast<size_t>(name_len));
  name[name_len] = '\0';

  bool help = false;
  // A trailing '?' on the name asks for help, so "AT+SN?" looks up "AT+SN". This is distinct from
  // the "=?" read form, where "?" becomes argv[0].
  if (name_len > 0 && name[name_len - 1] == '?') {
    name[--name_len] = '\0';
    help = true;
  }

  int total = At_CmdGetTotalNum();
  for (int i = 0; i < total; ++i) {
    at_cmd_info *row = &atcmd_info_tbl[i];
#ifdef QIV_BOARD_VOSTREL
    // The modem's pass-through row takes every name that begins with its
    // own; the handler sees the name as typed.
    if (prefix_equal_nocase(row->atCmd, kCellularPrefix, kCellularPrefixLen) &&
        prefix_equal_nocase(name, kCellularPrefix, kCellularPrefixLen)) {
      // Only the bare prefix with '?' prints the row's usage. Any longer name gets its '?' put
      // back so the handler sees it as typed.
      if (help && name_len == static_cast<int>(kCellularPrefixLen)) {
        udrv_serial_log_printf("%s: %s\r\n", row->atCmd, row->CmdUsage);
        return reply(AT_OK);
      }
      if (help) {
        name[name_len++] = '?';
        name[name_len] = '\0';
      }
      // name_len is the typed length here, so arguments start just after the operator.
      if ((op == '=' || op == ' ') && name_len + 1 < len) {
        parseBuff2Param(buff + name_len + 1, &param, row->maxargu);
      }
      return run_row(port, name, row->pfHandle, &row->permission, &param, false);
    }
#endif
    if (!name_equal_nocase(name, row->atCmd)) {
      continue;
    }
    // A line such as "AT+FSN=", with nothing after the '=', is refused before the handler runs.
    if (op == '=' && len == name_len + 1) {
      return reply(AT_PARAM_ERROR);
    }
    if (op == '=' || op == ' ') {
      // The typed name matched case-insensitively, so it has the row name's length, and start is
      // the byte after the operator. For "AT+DEBUG=1:2", start is 9, giving "1" and "2".
      size_t start = strlen(row->atCmd) + 1;
      if (start < static_cast<size_t>(len)) {
        parseBuff2Param(buff + start, &param, row->maxargu);
      }
    }
    if (help) {
      // Help on the first table row prints the whole listing instead of a single line.
      if (i == 0) {
        print_listing();
      } else {
        char perm[9];
        perm_text(row->permission, perm);
        udrv_serial_log_printf("%s,%s: %s\r\n", row->atCmd, perm,
                               row->CmdUsage != nullptr ? row->CmdUsage : "");
      }
      return reply(AT_OK);
    }
    return run_row(port, const_cast<char *>(row->atCmd), row->pfHandle, &row->permission, &param,
                   false);
  }

  // Names missing from the built-in table are tried as user rows only when they begin with "ATC+",
  // in any case.
  if (!prefix_equal_nocase(name, kUserPrefix, kUserPrefixLen)) {
    return reply(AT_COMMAND_NOT_FOUND);
  }
  for (int i = 0; i < ATCMD_CUST_TABLE_SIZE; ++i) {
    at_cmd_cust_info *row = &atcmd_cust_tbl[i];
    // The lowest matching slot wins; registration does not check for duplicate names.
    if (row->atCmd == nullptr || !name_equal_nocase(name + kUserPrefixLen, row->atCmd)) {
      continue;
    }
    // The typed name matched, so the row's name is at most 27 characters.
    char display[ATCMD_NAME_MAX_LEN + 1];
    (void)snprintf(display, sizeof display, "%s%s", kUserPrefix, row->atCmd);

    if (op == '=' || op == ' ') {
      // Skips the prefix, the row name and the operator: "ATC+X=1" gives start 6.
      size_t start = strlen(row->atCmd) + kUserPrefixLen + 1;
      if (start < static_cast<size_t>(len)) {
        parseBuff2Param(buff + start, &param, row->maxargu);
      }
    }
    if (help) {
      char perm[9];
      perm_text(row->permission, perm);
      udrv_serial_log_printf("%s,%s: %s\r\n", display, perm, row->CmdUsage);
      return reply(AT_OK);
    }
    // The handler gets the prefixed display name, and user_row makes a refused read answer
    // AT_ERROR.
    return run_row(port, display, row->pfHandle, &row->permission, &param, true);
  }
  return reply(AT_COMMAND_NOT_FOUND);
}

bool service_mode_cli_register(const char *cmd, const char *title, PF_handle handle,
                               uint32_t maxargu, const char *usage, uint32_t perm) {
  // Refused when the low byte of perm is zero, as for 0x100. maxargu is cut to 8 bits, so 256
  // becomes 0, which means all 25 arguments. Only the pointers are stored, so the strings must
  // outlive the row.
  if (cmd == nullptr || title == nullptr || handle == nullptr || usage == nullptr ||
      static_cast<uint8_t>(perm) == 0) {
    return false;
  }
  // Takes the first free slot and returns false when all 64 slots are taken.
  for (int i = 0; i < ATCMD_CUST_TABLE_SIZE; ++i) {
    at_cmd_cust_info *row = &atcmd_cust_tbl[i];
    if (row->atCmd != nullptr) {
      continue;
    }
    row->atCmd = cmd;
    row->title = title;
    row->pfHandle = handle;
    row->maxargu = static_cast<uint8_t>(maxargu);
    row->CmdUsage = usage;
    row->permission = static_cast<uint8_t>(perm);
    return true;
  }
  return false;
}

/*
 * wrapper_cases.h - the table of every command wrapper, and the two checks
 * each row goes through, for any card that can be told how to answer.
 *
 * One row per wrapper: the call, the fields it must send (every byte not
 * named is 0), the fields the card writes into its answer, and where the
 * result comes from. The first check has the card accept the command
 * without acting on it and patch its answer with the row's values; it
 * checks the bytes sent, the result and the in/out variables. The second
 * has the card refuse the command and checks that the wrapper hands back
 * the values as they were sent. Addresses and handles are values at or
 * above 2 GB, so that a 32-bit build that sign-extended them into the
 * 8-byte fields would show.
 *
 * The same table runs against the fake platform (both builds) and against
 * a fake controller driver on the rig, reached through the bridge.
 */
#ifndef VK_DEVACCESS_TESTS_WRAPPER_CASES_H
#define VK_DEVACCESS_TESTS_WRAPPER_CASES_H

#include "devaccess/device_commands.h"

#include <functional>
#include <string>
#include <vector>

struct Field {
  uint32_t Offset;
  uint32_t Bytes;
  uint64_t Value;
};

/* The two in/out variables a wrapper may use. */
struct Variables {
  uint64_t First;
  uint64_t Second;
};

typedef std::function<uint64_t(DeviceList *, Variables *)> WrapperCall;

struct WrapperCase {
  const char *Name;
  uint32_t Group;
  uint32_t Command;
  std::vector<Field> Sent;   /* besides Group and Command */
  std::vector<Field> Answer; /* patched into the card's answer */
  bool ResultIsFlag;         /* else the result is the answer field at: */
  uint32_t ResultOffset;
  uint32_t ResultBytes;
  Variables AnsweredVars; /* the variables after the answer */
  WrapperCall Call;
};

std::vector<WrapperCase> WrapperCases();

std::string WrapperCaseName(const WrapperCase &Case);

/* The selected card of a list, as the checks drive it. */
class WrapperCard {
public:
  virtual ~WrapperCard() {}
  /* The card accepts Case's command without acting on it and writes the
   * row's answer fields. */
  virtual void Accept(const WrapperCase &Case) = 0;
  /* The card refuses Case's command. */
  virtual void Refuse(const WrapperCase &Case) = 0;
  /* Forgets what the card received so far. */
  virtual void Forget() = 0;
  /* The blocks the card received since the last Forget. */
  virtual std::vector<CommandBlock> Received() = 0;
};

/* The two checks of a row, on the card that List has selected. */
void CheckSendsAndReadsTheAnswer(DeviceList *List, WrapperCard *Card, const WrapperCase &Case);
void CheckFailureHandsBackAsSent(DeviceList *List, WrapperCard *Card, const WrapperCase &Case);

#endif

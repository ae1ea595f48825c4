// How a failed change or save is told to the operator.
#include "console/errors.h"

#include "console/terminal.h"
#include "os/system.h"

void TellReason(int err) {
    Text(Reason(err));
    if (HasReason(err)) return;
    Text(" (");
    TextAsIs(ErrorText(err));
    Text(")");
}

void Tell(const Why& why) {
    if (why.err)
        TellReason(why.err);
    else
        Text(why.text);
}

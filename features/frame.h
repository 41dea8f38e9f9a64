#pragma once
// What every feature object shares: the call object row's columns it loaded,
// written back once at the end of the event, and only those it changed.
// Handlers nest (a router starts the next feature on the same row, a take-over
// recasts it), so a column that an inner object already rewrote since this
// one loaded it is left to that inner object: an outer write never undoes an
// inner one. Under ctrl_run_mutex.

#include <array>

#include "foundation/str.h"

class cobj_frame {
public:
    // Reads the column of the row; returns the index it is known by.
    int load(int cobj, str const& name, str& working);
    str const& loaded(int index) const { return cols_[index].loaded; }
    // Sets each column whose working text differs from the loaded one,
    // unless the row no longer holds the loaded text; writes the row once
    // when anything was set. Nothing when cobj is 0 or the row is gone.
    void write_back(int cobj);
    // The text that a column's working fields produce, for columns kept in
    // another form (the attendant's target and digits).
    void produce(int index, str const& text) { cols_[index].produced = text; cols_[index].use_produced = true; }

private:
    struct column {
        str const* name = nullptr;
        str const* working = nullptr;
        str loaded;
        str produced;
        bool use_produced = false;
    };
    std::array<column, 10> cols_;
    int n_ = 0;
};

// Where a feature object of a call object stands: the leg (the primary one
// when 0 is given) and its Call-ID, the feature account and its domain (the
// call's when the account has none), and the account's row of its type
// table when the account is of that type.
struct feature_place {
    int leg = 0;
    str call_id;
    int account = 0;
    int domain = 0;
    int type_row = 0;
    feature_place(int cobj, int leg, char const* type);
};

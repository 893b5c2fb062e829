// The studio renders library; its stages live in the files beside this one.

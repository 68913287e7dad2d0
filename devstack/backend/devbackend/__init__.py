"""Local stand-in for the platform's back end, used by the tests and the dev stack."""

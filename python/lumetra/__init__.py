"""Analysis of AI coding-agent session transcripts, with a native core (``_lumcore``)."""

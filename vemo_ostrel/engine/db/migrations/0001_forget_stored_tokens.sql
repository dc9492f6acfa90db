-- Stored usage events no longer carry the user's access token.
UPDATE telemetry_event SET vemo_token = NULL;

-- Unique keys over free text, on the text itself (SQLite has no length limit).
-- Stores that ran 0001 before it left these to 0002 have them already.

CREATE UNIQUE INDEX IF NOT EXISTS ux_model_key ON model (architecture, label);

CREATE UNIQUE INDEX IF NOT EXISTS ux_data_key ON data (COALESCE(name, ''), hash);

CREATE UNIQUE INDEX IF NOT EXISTS ux_datafeatureprofile_key
    ON datafeatureprofile (hash, feature, COALESCE(condition, ''));

-- Unique keys over free text, on md5 digests of the text: a btree entry over
-- about 2.7 kB is refused, so a long dataset name, model label or profile
-- condition could not be stored under the plain keys. A NULL part stays NULL
-- and never conflicts, as before. Replaces the plain keys of earlier stores.

DROP INDEX IF EXISTS ux_model_key;
CREATE UNIQUE INDEX ux_model_key ON model (md5(architecture), md5(label));

DROP INDEX IF EXISTS ux_data_key;
CREATE UNIQUE INDEX ux_data_key ON data (md5(COALESCE(name, '')), md5(hash));

DROP INDEX IF EXISTS ux_datafeatureprofile_key;
CREATE UNIQUE INDEX ux_datafeatureprofile_key
    ON datafeatureprofile (md5(hash), md5(feature), md5(COALESCE(condition, '')));
